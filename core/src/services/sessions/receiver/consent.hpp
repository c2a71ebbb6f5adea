#pragma once
// Incoming-session consent: a card in the core's registry that the page is
// told about and the user accepts or declines, or that nobody answers within
// 30 minutes. The accept and decline commands answer cards through the
// registry; the waiting receive path learns the outcome from the card.
//
// Locks: "nearby consents lock" before a card's "consent decision lock";
// the listener is called with neither held.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/incoming_nearby_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "transfer/offered_files.hpp"

namespace pn::sessions {

inline constexpr std::size_t kMaxConsentCards = 256;
inline constexpr std::int64_t kConsentLifetimeMs = 1'800'000;
inline constexpr std::int64_t kConsentPurgeAgeMs = 120'000;
inline constexpr std::string_view kConsentRegistryFull = "too many in-flight Nearby consent sessions (receiver bound)";

enum class ConsentDecision : std::uint8_t { Awaiting = 0, Accepted = 1, Rejected = 2 };
std::string_view decision_text(ConsentDecision d);

struct ConsentCard {
  ConsentCard(std::int64_t created, const crypto::SecretKey32& key)
      : created_ms(created), session_key("consent key lock", key) {}
  const std::int64_t created_ms;  // monotonic
  Mutex<crypto::SecretKey32> session_key;
  Mutex<ConsentDecision> decision{"consent decision lock", ConsentDecision::Awaiting};
  async_runtime::Notify answered;
  // Declined by the capacity rule, not by anyone's answer.
  std::atomic<bool> lapsed{false};

  // Sets the decision and wakes every waiter.
  void decide(ConsentDecision d);
};

using ConsentKey = std::pair<std::string, std::array<std::uint8_t, 16>>;

class ConsentRegistry {
 public:
  // The one card under a 32-hex session id, whatever its peer. Protocol
  // "unknown nearby session {}" / "nearby session {} is claimed by more than
  // one peer".
  Result<std::shared_ptr<ConsentCard>> find_card(std::string_view session_id);
  // Accepted only from Awaiting: Protocol "nearby session {} is not awaiting
  // consent ({})".
  Status accept(std::string_view session_id);
  Status decline(std::string_view session_id);
  std::size_t size();

  // A "yes" outlives its card: a sender whose data channel dropped opens the
  // same session again on a new one, and is not asked about again for the
  // files the user already took, within a card's lifetime. Bounded like the
  // cards; the oldest goes first.
  void note_accepted(const ConsentKey& key, const std::set<std::string>& file_ids, std::int64_t now_ms);
  bool accepted_before(const ConsentKey& key, const std::set<std::string>& file_ids, std::int64_t now_ms);

  Mutex<std::map<ConsentKey, std::shared_ptr<ConsentCard>>> cards{"nearby consents lock"};

 private:
  struct Accepted {
    std::int64_t at_ms = 0;  // monotonic
    std::set<std::string> file_ids;
  };
  Mutex<std::map<ConsentKey, Accepted>> accepted_{"nearby accepted sessions lock"};
};

struct ConsentRequest {
  IncomingNearbySession session;
  std::vector<NearbyFileDesc> files;
  std::set<std::string> file_ids;
  std::shared_ptr<sm::PeerTransferTable> table;
  std::optional<std::string> peer_name;  // without it the card never times out
  bool quick_share = false;
  std::shared_ptr<ConsentRegistry> registry;
  std::shared_ptr<IncomingNearbyListener> listener;
  // Told when the card lapses unanswered (its lifetime, the capacity rule),
  // so that the page takes it off the screen; optional.
  std::shared_ptr<IncomingSessionListener> session_listener;
  ConsentKey key;
  crypto::SecretKey32 session_key;
  std::shared_ptr<Clock> clock;
};

// True when the session was declined (by the user, the capacity rule or
// nobody answering in time), false when accepted. Protocol
// kConsentRegistryFull when there is no room: nothing stored, page not told.
boost::asio::awaitable<Result<bool>> await_consent(ConsentRequest request);

// The offered files as the page's listener takes them.
std::vector<FileMeta> file_metas(const std::vector<NearbyFileDesc>& files);

}  // namespace pn::sessions
