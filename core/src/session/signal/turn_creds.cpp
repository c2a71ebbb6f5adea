#include "session/signal/turn_creds.hpp"

#include <algorithm>

#include "domain/crypto/server_contract.hpp"
#include "domain/record/record.hpp"
#include "platform/net_cost/registry.hpp"
#include "wires/server_api/http.hpp"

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

namespace asio = boost::asio;

std::string_view TurnCredential::mode_text() const {
  if (!mode || !mode->is_string()) return {};
  const auto& m = mode->get_ref<const std::string&>();
  if (m == "lt-cred") return "lt-cred";
  if (m == "secret") return "secret";
  return {};
}

bool Cached::valid_at(std::int64_t now_s) const { return now_s < fetched_at + std::max<std::int64_t>(credential.ttl_secs, 0); }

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

Mutex<std::optional<Cached>>& cache() {
  static Mutex<std::optional<Cached>> slot{"turn creds cache"};
  return slot;
}

std::optional<Cached> cached() { return *cache().lock(); }

void clear_cache() { cache().lock()->reset(); }

bool due(const std::optional<Cached>& held, std::int64_t now_s) {
  if (!held || held->credential.mode_text() == "lt-cred") return true;
  const std::int64_t ttl = std::max<std::int64_t>(held->credential.ttl_secs, 1);
  return now_s >= held->fetched_at + (9 * ttl) / 10;
}

namespace {

asio::awaitable<std::optional<TurnCredential>> fetch_once(const FetchInput& in) {
  auto api = server_api::HttpServerApi::open(in.base_url);
  if (!api) co_return std::nullopt;
  const std::int64_t ts = std::max<std::int64_t>(in.clock->unix_now_ms() / 1000, 0);
  const std::string message = server_contract::request_signing_message(in.account_id, "", "GET", kPath, ts);
  server_api::http::Call call;
  call.method = server_api::Method::Get;
  call.path = std::string(kPath);
  call.signed_headers = server_api::SignedHeaders{
      in.device_id, server_contract::sign_base64(crypto::as_bytes(message), in.seed.span()), ts};
  auto sent = server_api::http::send(std::move(*api), std::move(call));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::nullopt;
  auto parsed = parse(answer->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

}  // namespace

asio::awaitable<void> fetch(FetchInput input) {
  for (;;) {
    if (!input.alive()) co_return;
    auto online = platform::net_cost::wait_online();
    co_await std::move(online);
    if (due(cached(), input.clock->unix_now_ms() / 1000)) {
      auto once = fetch_once(input);
      std::optional<TurnCredential> got = co_await std::move(once);
      if (got) *cache().lock() = Cached{std::move(*got), input.clock->unix_now_ms() / 1000};
    }
    auto pause = input.clock->sleep_for(kPass);
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace pn::turn_creds
