#pragma once
// The share link operations under "/api/share": create a share, upload its
// numbered blobs raw on the bulk client, complete it, delete it. The share
// service builds and signs the documents; nothing here looks inside them.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct ShareCreateResp {
  std::string share_id;
  std::int64_t expires_at = 0;
};

namespace ops {

// 300 s, or one second per whole MiB when that is more.
std::chrono::seconds blob_time_limit(std::uint64_t length);

boost::asio::awaitable<ServerResult<ShareCreateResp>> create_share(HttpServerApi api, nlohmann::json body);
// The blob streamed raw on the bulk client with its declared length.
boost::asio::awaitable<ServerResult<void>> put_share_blob(HttpServerApi api, std::string share_id,
                                                          std::int64_t index, SignedHeaders headers,
                                                          std::shared_ptr<BodyStream> body, std::uint64_t length);
boost::asio::awaitable<ServerResult<void>> complete_share(HttpServerApi api, std::string share_id,
                                                          nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> delete_share(HttpServerApi api, std::string share_id,
                                                        SignedHeaders headers);

ShareCreateResp read_share_create(const nlohmann::ordered_json& answer);

}  // namespace ops
}  // namespace pn::server_api
