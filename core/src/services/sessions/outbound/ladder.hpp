#pragma once
// The send anchor ladder: walk the caller's rungs in order; each one is
// skipped (it does not apply to the peer), fails to open (fall through) or
// opens a control anchor over which the send runs. The first send that
// succeeds ends the walk; otherwise one error says best why the peer was
// not reached. The friend ladder is the same walk on the friend lane.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transfer_event_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/outbound/cert_kex.hpp"
#include "services/sessions/outbound/kinds.hpp"
#include "services/sessions/outbound/relay_hint_book.hpp"

namespace pn::outbound {

using SessionId = std::array<std::uint8_t, 16>;

struct ControlAnchor {
  AnchorClass cls = AnchorClass::Lan;
  ControlTransportHandle transport;
  std::optional<std::string> label;  // a BLE anchor's handle
};

struct Skipped {};
struct NotOpened {
  PnError error;
};
struct Opened {
  ControlAnchor anchor;
};
using RungOutcome = std::variant<Skipped, NotOpened, Opened>;

// A send a rung carried: the registered sender session, whatever the caller
// holds it by.
class StartedSend {
 public:
  virtual ~StartedSend() = default;
  virtual std::string session_id_hex() const = 0;
};
using StartedSendPtr = std::shared_ptr<StartedSend>;

// What one send over an opened anchor is given.
struct AnchorSend {
  std::string peer;
  ControlAnchor anchor;
  std::vector<control::NearbyFileDesc> files;
  std::shared_ptr<TransferEventListener> listener;
  KexLane lane;
  SessionId session_id{};
  std::shared_ptr<std::atomic<bool>> offer_started;
};

// What the peer looks like to the skip reasons.
struct SkipFacts {
  bool has_record = false;  // pairing or quick-share record, or one found through the BLE handle
  bool own_device = false;
  bool ble_handle = false;
  std::optional<std::string> control_addr;  // display form
  bool signal_url = false;
};
std::string rung_skip_reason(Rung rung, const SkipFacts& facts);

// What the ladder asks of the core, split by what it is about: the peer's
// rungs, the peer's state a run touches, and the sends over an anchor. The
// openers and the sends are awaitables; the rest return at once.

// The peer's rungs and what the skip reasons read.
class LadderRungs {
 public:
  virtual ~LadderRungs() = default;
  virtual boost::asio::awaitable<RungOutcome> open_rung(const std::string& peer, Rung rung) = 0;
  virtual SkipFacts skip_facts(const std::string& peer) = 0;
  virtual bool is_own_device(const std::string& peer) = 0;
  virtual bool has_signal_url() = 0;
  // The network-cost provider's value: 3 is no route.
  virtual int network_cost() = 0;
  // The cert-link material of the peer's live BLE link is held (friend ladder).
  virtual bool ble_cert_link_keys(const std::string& peer) = 0;
};

// The peer's state a run reads and changes: its transfer row, its deferred
// unknown-peer line, its addresses and its BLE exchange.
class LadderPeerState {
 public:
  virtual ~LadderPeerState() = default;
  virtual void drop_stranded_ble_wire(const std::string& peer) = 0;
  // Arms the run's peer_transfer row; dropping the lease releases it.
  virtual std::shared_ptr<void> arm_row(const std::string& peer, std::string& row_text) = 0;
  // The stranded-exchange event for the run's row: true with the re-dial effect.
  virtual bool stranded_exchange_redials(const std::string& peer, const std::string& row_text) = 0;
  virtual void honour_deferred_unknown_peer(const std::string& peer) = 0;
  virtual void forget_peer_addrs(const std::string& peer) = 0;
  virtual void mark_ble_exchange_stranded(const std::string& peer) = 0;
};

// The sends over an opened anchor, and what times and ids them.
class LadderSends {
 public:
  virtual ~LadderSends() = default;
  virtual Clock& clock() = 0;
  virtual RelayHintBook& relay_hints() = 0;
  virtual Result<SessionId> random_session_id() = 0;
  virtual std::uint64_t prompt_wait_total_ns() = 0;
  virtual boost::asio::awaitable<Result<StartedSendPtr>> send_over_anchor(AnchorSend send) = 0;
};

class LadderHost : public LadderRungs, public LadderPeerState, public LadderSends {};

// Which anchor the caller's session id goes to.
enum class CallerIdRule : std::uint8_t {
  // The flag is taken on entry; the first anchor over the LAN or the relay uses the id.
  PreagreedNetworkAnchor,
  // The first anchor that opens, of any class, takes the flag (one exchange at
  // its opening): exactly one anchor of all the caller's runs uses the id.
  FirstAnchor,
};

struct LadderRequest {
  std::string peer;
  std::vector<Rung> rungs;
  std::shared_ptr<std::atomic<bool>> preagreed_allowed;  // the caller's id-unused flag
  SessionId preagreed_session_id{};
  CallerIdRule id_rule = CallerIdRule::PreagreedNetworkAnchor;
  std::vector<control::NearbyFileDesc> files;
  std::shared_ptr<TransferEventListener> listener;
};

// The run has 45 s of its own for starting rungs; up to 90 s of consent
// prompt waiting are not counted against it.
bool budget_spent(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds prompt_wait);
inline constexpr std::chrono::seconds kLadderBudget{45};
inline constexpr std::chrono::seconds kPromptCredit{90};

// A run's state at its end, for the choice of its error.
struct LadderEnd {
  std::string peer;
  unsigned tried = 0;
  bool network_only = true;
  std::optional<std::pair<std::uint8_t, PnError>> last_failure;  // marker: the rung, or kStrandedMarker
  std::string skipped_text;                                      // the reasons joined, or the fixed text
  bool no_route = false;                                         // network cost 3
};
PnError choose_ladder_error(const LadderEnd& end);

boost::asio::awaitable<Result<StartedSendPtr>> run_anchor_ladder(LadderHost& host, LadderRequest request);
// The own-device send of the Bluetooth LE send command: Ble, Lan, then Server,
// the caller's id to the first anchor of any class. The flag is the caller's
// and outlives one run (a heal's second run finds it taken).
struct OwnDeviceLadder {
  std::string peer;
  SessionId session_id{};
  std::shared_ptr<std::atomic<bool>> id_unused;
  std::vector<control::NearbyFileDesc> files;
  std::shared_ptr<TransferEventListener> listener;
};
LadderRequest own_device_request(OwnDeviceLadder send);
// The friend lane with the friend account's key; the caller's flag goes to
// every send over an anchor.
boost::asio::awaitable<Result<StartedSendPtr>> run_friend_ladder(LadderHost& host, LadderRequest request,
                                                                 crypto::PublicKey32 friend_account_key,
                                                                 std::shared_ptr<std::atomic<bool>> offer_started);

}  // namespace pn::outbound
