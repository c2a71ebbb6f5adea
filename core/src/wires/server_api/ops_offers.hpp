#pragma once
// The transfer offer operations: post a sealed offer, poll its status,
// answer it, cancel it. The caller builds and signs every body and header
// set; the answers are read leniently.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct OfferCreateResp {
  std::string offer_id;
  std::string status;
};
struct OfferStatusResp {
  std::string status;
  std::optional<std::string> responder_device;
};

namespace ops {

boost::asio::awaitable<ServerResult<OfferCreateResp>> create_offer(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<OfferStatusResp>> offer_status(HttpServerApi api, std::string offer_id,
                                                                   SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> respond_offer(HttpServerApi api, std::string offer_id,
                                                         nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> cancel_offer(HttpServerApi api, std::string offer_id,
                                                        SignedHeaders headers);

OfferCreateResp read_offer_create(const nlohmann::ordered_json& answer);
OfferStatusResp read_offer_status(const nlohmann::ordered_json& answer);

}  // namespace ops
}  // namespace pn::server_api
