#include "wires/server_api/ops_offers.hpp"

#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;
using lenient::Json;

OfferCreateResp read_offer_create(const Json& answer) {
  return {lenient::text(answer, "offer_id"), lenient::text(answer, "status")};
}

OfferStatusResp read_offer_status(const Json& answer) {
  OfferStatusResp r{lenient::text(answer, "status"), std::nullopt};
  // The first string found decides, an empty one included.
  for (const char* key : {"responder_device", "responded_by"}) {
    const Json* m = lenient::member(answer, key);
    if (m && m->is_string()) {
      if (!m->get_ref<const std::string&>().empty()) r.responder_device = m->get<std::string>();
      break;
    }
  }
  return r;
}

asio::awaitable<ServerResult<OfferCreateResp>> create_offer(HttpServerApi api, nlohmann::json body) {
  auto call = lenient::make_call(Method::Post, "/api/v1/transfer/offers", {}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_offer_create(*doc);
}

asio::awaitable<ServerResult<OfferStatusResp>> offer_status(HttpServerApi api, std::string offer_id,
                                                            SignedHeaders headers) {
  auto call = lenient::make_call(Method::Get, "/api/v1/transfer/offers/{}/status", {offer_id}, std::move(headers),
                                 std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_offer_status(*doc);
}

asio::awaitable<ServerResult<void>> respond_offer(HttpServerApi api, std::string offer_id, nlohmann::json body) {
  auto call =
      lenient::make_call(Method::Post, "/api/v1/transfer/offers/{}/respond", {offer_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<void>> cancel_offer(HttpServerApi api, std::string offer_id, SignedHeaders headers) {
  auto call =
      lenient::make_call(Method::Delete, "/api/v1/transfer/offers/{}", {offer_id}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

}  // namespace pn::server_api::ops
