#pragma once
// The receive side of the core session: the nearby receiver's start and
// stop, the consent cards and replay caches every receive path shares, and
// the nearby and same-account receive drivers every inbound session of
// those kinds runs on. What a driver asks of the program for one session
// comes through the host it builds under the accept context of the receiver
// started last.

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "ports/session_owner.hpp"
#include "session/receive_drivers/accept_identity.hpp"
#include "session/receive_drivers/context.hpp"
#include "session/receive_drivers/receive_parts.hpp"
#include "session/receive_drivers/receive_verbs.hpp"
#include "session/pair_state/lines.hpp"
#include "session/peers/peers.hpp"

namespace pn {

inline constexpr std::string_view kSameAccountDriverMissing =
    "the same-account receive driver is not built in this program yet";
inline constexpr std::string_view kNearbyDriverMissing = "the nearby receive driver is not built in this program yet";
inline constexpr std::string_view kCandidateProbeMissing = "the candidate probe is not built in this program yet";

// Each driver runs one inbound session to its end.
class SameAccountReceiveDriver {
 public:
  virtual ~SameAccountReceiveDriver() = default;
  virtual boost::asio::awaitable<Status> run(SameAccountReceiveInput input) = 0;
};

class NearbyReceiveDriver {
 public:
  virtual ~NearbyReceiveDriver() = default;
  virtual boost::asio::awaitable<Status> run(NearbyReceiveInput input) = 0;
};

}  // namespace pn

namespace pn::receive_drivers {

struct ReceiveSide;

// A session a device of this account (or a friend's device, by its account)
// opens on a BLE link authenticated by the certificate exchange: its
// "candidates" line is checked and, admitted, served by the receive engine
// under the session's key from the link's keys.
struct CertLinkCandidates {
  ControlTransportHandle wire;  // the link's plain line transport
  std::string peer_device_id;
  control::Candidates candidates;
  control::CertLinkKeys keys;
  std::optional<std::string> friend_account;
};

class ReceiveDrivers : public AcceptIdentity,
                       public ReceiveVerbs,
                       public std::enable_shared_from_this<ReceiveDrivers> {
 public:
  // Who a device is and its records come from `peers`; the pair-state
  // carriers of a receive session go to `pair_state`.
  ReceiveDrivers(std::shared_ptr<ReceiveDriversContext> context, ReceiveDeps deps, peers::PeerViews peers,
                 std::shared_ptr<pair_state::PairStateLines> pair_state);
  ~ReceiveDrivers();
  ReceiveDrivers(const ReceiveDrivers&) = delete;
  ReceiveDrivers& operator=(const ReceiveDrivers&) = delete;

  // Builds both drivers.
  void start();
  // Drops them: a session already running keeps its driver, a later one
  // ends with the missing driver's error.
  void async_stop();

  // ---- the nearby receiver ---------------------------------------------------------------
  // Binds the data plane and the control listener and starts accepting;
  // Protocol "nearby receiver already running" for a second start.
  Result<sessions::lifecycle::RunningNearbyReceiver> start_receiver(const NearbyReceiverOptions& options) override;
  // Protocol "no running Nearby receiver to drive a BLE session".
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() override;
  // Blocks until both listeners are closed: ends the process on a runtime
  // worker, whose accept loop it would wait for.
  void stop_receiver() override;
  // After an account change (creation, join, recovery, rotation, wipe):
  // connections accepted from now on, and sessions relayed to the running
  // receiver, present this device's identity as it now stands and admit
  // siblings under its account key as it now is.
  void refresh_accept_identity() override;
  // After an account rotation: every running receiver answers a sibling
  // still on the old key with this notice.
  void replace_rotation_notices(const ReceiverRotationNotice& notice);
  // The open consent cards of incoming sessions.
  std::shared_ptr<sessions::ConsentRegistry> consents() const override;
  // The session-hello replay cache every receive path shares.
  std::shared_ptr<sessions::ReplayCache> hello_replay() const;
  // The accept context of the receiver started last.
  std::shared_ptr<const sessions::AcceptContext> accept_context() const;

  // ---- inbound sessions ------------------------------------------------------------------
  // Runs the session on the driver of the moment; without one the transport
  // is released and the session ends with the missing driver's error.
  boost::asio::awaitable<Status> run_same_account(SameAccountReceiveInput input);
  boost::asio::awaitable<Status> run_nearby(NearbyReceiveInput input);
  boost::asio::awaitable<Status> serve_cert_link_candidates(CertLinkCandidates input);
  // An offer, an answer or a read receipt from a device its link proved;
  // blocks (the offer service writes its stores): off the runtime's workers.
  void offer_line(ControlMessage line, std::string peer);

  // Replaces a driver (none: sessions end with the missing driver's error).
  void set_same_account(std::shared_ptr<SameAccountReceiveDriver> driver);
  void set_nearby(std::shared_ptr<NearbyReceiveDriver> driver);
  std::shared_ptr<SameAccountReceiveDriver> same_account();
  std::shared_ptr<NearbyReceiveDriver> nearby();

 private:
  // The devices an accept context refuses: those revoked when it was built.
  std::shared_ptr<Mutex<std::set<std::string>>> revoked_set();
  void bind_receiver(const std::shared_ptr<const sessions::AcceptContext>& ctx, sessions::NearbyReceiver& receiver);

  const std::shared_ptr<ReceiveSide> side_;
  Mutex<std::shared_ptr<SameAccountReceiveDriver>> same_account_{"same-account receive driver lock"};
  Mutex<std::shared_ptr<NearbyReceiveDriver>> nearby_{"nearby receive driver lock"};
};

}  // namespace pn::receive_drivers
