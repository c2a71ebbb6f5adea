#pragma once
// TURN credentials: the server's answer read strictly, the process-wide
// cache the WebRTC transport reads, and the task that keeps it fresh while
// the signalling client runs (refetched once 90 % of the lifetime passed,
// looked at once a minute, only while online).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"

namespace pn::turn_creds {

inline constexpr std::string_view kPath = "/api/v1/turn/credentials";
inline constexpr std::chrono::milliseconds kPass{60'000};

struct TurnCredential {
  std::string username;
  crypto::SecretBytes password;
  std::int64_t ttl_secs = 0;
  std::vector<std::string> uris;
  std::optional<nlohmann::json> mode;  // as sent; see mode_text
  // "lt-cred" or "secret"; empty for anything else.
  std::string_view mode_text() const;
};

struct Cached {
  TurnCredential credential;
  std::int64_t fetched_at = 0;  // Unix seconds
  // Readers may use it while now is below fetched_at + max(ttl, 0).
  bool valid_at(std::int64_t now_s) const;
};

// The answer's body: every key of the table, none twice, no other.
Result<TurnCredential> parse(std::string_view body);

// The "turn creds cache".
Mutex<std::optional<Cached>>& cache();
std::optional<Cached> cached();
void clear_cache();
// Whether a pass at now fetches: nothing cached, an "lt-cred" one, or 90 %
// of the lifetime gone.
bool due(const std::optional<Cached>& held, std::int64_t now_s);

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
