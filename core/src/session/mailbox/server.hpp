#pragma once
// The account server's mailbox operations as the mailbox service calls
// them, through the self-healing client: the service signs every body and
// block request itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/pn_error.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_mailbox.hpp"

namespace pn::account_server {
class ServerClients;
}

namespace pn::mailbox {

class MailboxApi {
 public:
  template <class T>
  using Answer = boost::asio::awaitable<server_api::ServerResult<T>>;

  virtual ~MailboxApi() = default;
  virtual Answer<server_api::MailboxCreateResp> mailbox_create(nlohmann::json body) = 0;
  virtual Answer<void> mailbox_put_block(std::string item_id, std::int64_t block, std::string bytes,
                                         server_api::SignedHeaders headers) = 0;
  virtual Answer<void> mailbox_finalize(std::string item_id, nlohmann::json body) = 0;
  virtual Answer<std::vector<server_api::MailboxItem>> mailbox_list(server_api::SignedHeaders headers) = 0;
  virtual Answer<std::string> mailbox_get_block(std::string item_id, std::int64_t block,
                                                server_api::SignedHeaders headers) = 0;
  virtual Answer<void> mailbox_complete(std::string item_id, nlohmann::json body, std::int64_t block_count) = 0;
};

// Where each verb gets its client: a fresh one per call, or why there is none.
class MailboxServer {
 public:
  virtual ~MailboxServer() = default;
  virtual Result<std::shared_ptr<MailboxApi>> client() = 0;
};

std::shared_ptr<MailboxServer> healing_mailbox_server(std::shared_ptr<account_server::ServerClients> clients);

}  // namespace pn::mailbox
