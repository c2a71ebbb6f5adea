/*
 * Builds the signed server requests of the presence side. The two POSTs get their signature inside
 * the body through signed_body(), while the DELETE has no body and carries it in headers. The
 * calls are coroutines that take their arguments by value, so a detached one owns its client and
 * signer until it ends. The wake and the cancel end in a log line; the offer post hands its result
 * back.
 */
#include "session/signal/presence_calls.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "obs/log/log.hpp"
#include "platform/net_cost/registry.hpp"
#include "services/account_link/server_heal.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::presence_service {

namespace asio = boost::asio;

// The digest is taken after device_id and ts are set and before sig is added, so the signature
// covers the first two and not itself. The object must come without a sig of its own, which would
// enter the digest.
nlohmann::json signed_body(const Signer& signer, std::string_view path, std::int64_t ts, nlohmann::json object) {
  object["device_id"] = signer.device_id;
  object["ts"] = ts;
  const std::string digest = crypto::contract_digest_hex(nlohmann::ordered_json(object));
  const std::string message = server_contract::request_signing_message(signer.account_id, digest, "POST", path, ts);
  object["sig"] = server_contract::sign_base64(crypto::as_bytes(message), signer.seed.span());
  return object;
}

asio::awaitable<void> push_wake(std::shared_ptr<HealingServerApi> client, Signer signer, std::string kind,
                                std::int64_t now_s) {
  nlohmann::json body = signed_body(signer, "/api/v1/push/wake", now_s, nlohmann::json{{"kind", kind}});
  auto sent = client->push_wake(std::move(body));
  auto r = co_await std::move(sent);
  if (r) log::debug(heartbeat::kTarget, {{"kind", kind}}, "push wake sent");
  else log::debug(heartbeat::kTarget, {{"kind", kind}, {"error", r.error().display()}}, "push wake failed");
}

asio::awaitable<void> cancel_offer_on_server(std::shared_ptr<HealingServerApi> client, Signer signer,
                                             std::string offer_id, std::shared_ptr<Clock> clock) {
  auto online = platform::net_cost::wait_online();
  co_await std::move(online);
  // The stamp is read after the wait for the network, so hours spent offline do not age the
  // signature.
  const std::int64_t ts = clock->unix_now_ms() / 1000;
  auto path = server_api::fill_path("/api/v1/transfer/offers/{}", {offer_id});
  server_api::ServerResult<void> r;
  if (!path) {
    r = std::unexpected(std::move(path.error()));
  } else {
    // A DELETE signs an empty digest in place of a body's, over the path with the id filled in.
    const std::string message = server_contract::request_signing_message(signer.account_id, "", "DELETE", *path, ts);
    server_api::SignedHeaders headers{signer.device_id,
                                      server_contract::sign_base64(crypto::as_bytes(message), signer.seed.span()), ts};
    auto sent = client->cancel_offer(offer_id, std::move(headers));
    r = co_await std::move(sent);
  }
  if (!r)
    log::debug(heartbeat::kTarget, {{"offer_id", offer_id.substr(0, 8)}, {"error", r.error().display()}},
               "offer cancel DELETE did not land — the offer expires at the server instead");
}

asio::awaitable<server_api::ServerResult<server_api::OfferCreateResp>> send_offer(
    std::shared_ptr<HealingServerApi> client, Signer signer, std::string to_account,
    std::vector<std::uint8_t> sealed_offer, std::uint64_t total_size, std::int64_t now_s) {
  nlohmann::json body{{"to_account", to_account},
                      {"routing", nlohmann::json::object()},
                      {"total_size", total_size},
                      {"sealed_payload", encoding::base64_encode(sealed_offer)}};
  body = signed_body(signer, "/api/v1/transfer/offers", now_s, std::move(body));
  auto sent = client->create_offer(std::move(body));
  co_return co_await std::move(sent);
}

std::optional<GroupTag> sanitize_group_tag(GroupTag tag) {
  constexpr std::size_t kNameCap = 256;
  const std::size_t n = tag.group_id.size();
  if ((n != 16 && n != 32) || !encoding::is_lower_hex(tag.group_id, n)) return std::nullopt;
  if (tag.group_name && tag.group_name->size() > kNameCap) {
    // With a three-byte character at bytes 255 to 257, the cut starts at 256, finds a continuation
    // byte, steps to 255, finds the first byte and stops: 255 bytes stay. Reading index 256 is in
    // range because the name is longer than the cap.
    std::size_t cut = kNameCap;
    // Back off continuation bytes so the cut lands before a character's first byte.
    while (cut > 0 && (static_cast<unsigned char>((*tag.group_name)[cut]) & 0xC0) == 0x80) --cut;
    tag.group_name->resize(cut);
  }
  return tag;
}

}  // namespace pn::presence_service
