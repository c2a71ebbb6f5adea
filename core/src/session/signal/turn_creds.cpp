#include "session/signal/turn_creds.hpp"

#include <algorithm>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/server_contract.hpp"
#include "platform/net_cost/registry.hpp"
#include "wires/server_api/http.hpp"

namespace pn::turn_creds {

namespace asio = boost::asio;

std::optional<transports::webrtc::CachedTurn> TurnCache::turn_credential() {
  auto held = this->held();
  if (!held) return std::nullopt;
  transports::webrtc::CachedTurn out;
  out.username = held->credential.username;
  out.password = held->credential.password;
  out.uris = held->credential.uris;
  out.mode = std::string(held->credential.mode_text());
  out.fetched_at = held->fetched_at;
  out.ttl_secs = held->credential.ttl_secs;
  return out;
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
    if (due(input.cache->held(), input.clock->unix_now_ms() / 1000)) {
      auto once = fetch_once(input);
      std::optional<TurnCredential> got = co_await std::move(once);
      if (got) input.cache->store(Cached{std::move(*got), input.clock->unix_now_ms() / 1000});
    }
    auto pause = input.clock->sleep_for(kPass);
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace pn::turn_creds
