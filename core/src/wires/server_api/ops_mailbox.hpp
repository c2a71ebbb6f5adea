#pragma once
// The mailbox operations: an item of numbered opaque blocks left on the
// server for a recipient, from creation to the recipient's completion. The
// caller builds, seals and signs everything; blocks go raw on the bulk
// client.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct MailboxCreateResp {
  std::string item_id;
  std::int64_t expires_at = 0;
};
struct MailboxItem {
  std::string item_id;
  std::string from_account;
  std::int64_t size_bytes = 0;
  std::int64_t block_size = 0;
  std::int64_t block_count = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> batch_ref;
  std::optional<std::int64_t> batch_total;
};

namespace ops {

// 30 s plus 2 ms per block, a negative count as none.
std::chrono::milliseconds complete_time_limit(std::int64_t block_count);

boost::asio::awaitable<ServerResult<MailboxCreateResp>> mailbox_create(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> mailbox_put_block(HttpServerApi api, std::string item_id,
                                                             std::int64_t block, std::string bytes,
                                                             SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> mailbox_finalize(HttpServerApi api, std::string item_id,
                                                            nlohmann::json body);
boost::asio::awaitable<ServerResult<std::vector<MailboxItem>>> mailbox_list(HttpServerApi api,
                                                                            SignedHeaders headers);
boost::asio::awaitable<ServerResult<std::string>> mailbox_get_block(HttpServerApi api, std::string item_id,
                                                                    std::int64_t block, SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> mailbox_complete(HttpServerApi api, std::string item_id,
                                                            nlohmann::json body, std::int64_t block_count);

MailboxCreateResp read_mailbox_create(const nlohmann::ordered_json& answer);
std::vector<MailboxItem> read_mailbox_list(const nlohmann::ordered_json& answer);

}  // namespace ops
}  // namespace pn::server_api
