#include "session/signal/turn_credential.hpp"

#include <algorithm>
#include <limits>

#include "domain/crypto/primitives.hpp"
#include "domain/record/record.hpp"

namespace pn::turn_creds {

namespace {

struct Wire {
  std::string username;
  std::string password;
  std::int64_t ttl_secs = 0;
  std::vector<std::string> uris;
  std::optional<nlohmann::json> mode;
};

}  // namespace
}  // namespace pn::turn_creds

template <>
struct pn::record::Describe<pn::turn_creds::Wire> {
  using W = pn::turn_creds::Wire;
  static constexpr auto record =
      make_record<W>("TurnCredential", required("username", &W::username), required("password", &W::password),
                     required("ttl_secs", &W::ttl_secs), required("uris", &W::uris), optional("mode", &W::mode))
          .refusing_unknown();
};

namespace pn::turn_creds {

namespace {

// A server may hand out any ttl the reader takes: a lifetime past the end of
// the clock's range lasts to its end.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// floor(9 t / 10) for t >= 0, without forming 9 t.
std::int64_t nine_tenths(std::int64_t t) { return t / 10 * 9 + t % 10 * 9 / 10; }

}  // namespace

std::string_view TurnCredential::mode_text() const {
  if (!mode || !mode->is_string()) return {};
  const auto& m = mode->get_ref<const std::string&>();
  if (m == "lt-cred") return "lt-cred";
  if (m == "secret") return "secret";
  return {};
}

bool Cached::valid_at(std::int64_t now_s) const {
  return now_s < saturating_add(fetched_at, std::max<std::int64_t>(credential.ttl_secs, 0));
}

Result<TurnCredential> parse(std::string_view body) {
  auto w = record::read_or<Wire>(body, ErrorKind::Protocol, "turn credentials: ");
  if (!w) return std::unexpected(w.error());
  TurnCredential c;
  c.username = std::move(w->username);
  c.password.assign(w->password.begin(), w->password.end());
  crypto::secure_zero(w->password.data(), w->password.size());
  c.ttl_secs = w->ttl_secs;
  c.uris = std::move(w->uris);
  c.mode = std::move(w->mode);
  return c;
}

bool due(const std::optional<Cached>& held, std::int64_t now_s) {
  if (!held || held->credential.mode_text() == "lt-cred") return true;
  const std::int64_t ttl = std::max<std::int64_t>(held->credential.ttl_secs, 1);
  return now_s >= saturating_add(held->fetched_at, nine_tenths(ttl));
}

}  // namespace pn::turn_creds
