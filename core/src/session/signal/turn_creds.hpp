#pragma once
// TURN credentials: the session's cache, which the signalling service's
// task keeps fresh while its client runs (refetched once 90 % of the
// lifetime passed, looked at once a minute, only while online) and the
// WebRTC transport reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "session/signal/presence.hpp"
#include "session/signal/turn_credential.hpp"

namespace pn::turn_creds {

inline constexpr std::string_view kPath = "/api/v1/turn/credentials";
inline constexpr std::chrono::milliseconds kPass{60'000};

// One per session: built by the open before the WebRTC service that reads
// it, and written only by the signalling service's task and its stop.
class TurnCache final : public TurnCredentials {
 public:
  std::optional<Cached> held() { return *cell_.lock(); }
  void store(Cached credential) { *cell_.lock() = std::move(credential); }
  void clear() { cell_.lock()->reset(); }
  std::optional<transports::webrtc::CachedTurn> turn_credential() override;

 private:
  Mutex<std::optional<Cached>> cell_{"turn creds cache"};
};

struct FetchInput {
  std::string base_url;
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 seed;
  std::shared_ptr<Clock> clock;
  std::function<bool()> alive;  // false once the session is gone
  std::shared_ptr<TurnCache> cache;
};

// The task body; ends when `alive` says so, or by its abort.
boost::asio::awaitable<void> fetch(FetchInput input);

}  // namespace pn::turn_creds
