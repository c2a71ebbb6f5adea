#pragma once
// TURN credentials: the process-wide cache the WebRTC transport reads, and
// the task that keeps it fresh while the signalling client runs (refetched
// once 90 % of the lifetime passed, looked at once a minute, only while
// online).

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
#include "session/signal/turn_credential.hpp"

namespace pn::turn_creds {

inline constexpr std::string_view kPath = "/api/v1/turn/credentials";
inline constexpr std::chrono::milliseconds kPass{60'000};

// The "turn creds cache".
Mutex<std::optional<Cached>>& cache();
std::optional<Cached> cached();
void clear_cache();

struct FetchInput {
  std::string base_url;
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 seed;
  std::shared_ptr<Clock> clock;
  std::function<bool()> alive;  // false once the session is gone
};

// The task body; ends when `alive` says so, or by its abort.
boost::asio::awaitable<void> fetch(FetchInput input);

}  // namespace pn::turn_creds
