#pragma once
// The TURN credential the account server answers with, read strictly, and
// the two questions asked of a cached one: whether a pass refreshes it and
// whether a reader may still use it. Any ttl the reader takes (every signed
// 64-bit value) answers both without overflow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::turn_creds {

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

// Whether a pass at now fetches: nothing cached, an "lt-cred" one, or 90 %
// of the lifetime gone.
bool due(const std::optional<Cached>& held, std::int64_t now_s);

}  // namespace pn::turn_creds
