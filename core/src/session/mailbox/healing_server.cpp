// The mailbox operations over the account server's self-healing clients,
// one client per call.
#include "session/account_server/clients.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/mailbox/server.hpp"

namespace pn::mailbox {

namespace {

// Passes each call on to the one HealingServerApi it owns and returns that client's answer
// unchanged. Strings, bodies and headers come by value and are moved on, so this layer adds no
// copies.
class HealingMailboxApi final : public MailboxApi {
 public:
  explicit HealingMailboxApi(HealingServerApi api) : api_(std::move(api)) {}

  Answer<server_api::MailboxCreateResp> mailbox_create(nlohmann::json body) override {
    return api_.mailbox_create(std::move(body));
  }
  Answer<void> mailbox_put_block(std::string item_id, std::int64_t block, std::string bytes,
                                 server_api::SignedHeaders headers) override {
    return api_.mailbox_put_block(std::move(item_id), block, std::move(bytes), std::move(headers));
  }
  Answer<void> mailbox_finalize(std::string item_id, nlohmann::json body) override {
    return api_.mailbox_finalize(std::move(item_id), std::move(body));
  }
  Answer<std::vector<server_api::MailboxItem>> mailbox_list(server_api::SignedHeaders headers) override {
    return api_.mailbox_list(std::move(headers));
  }
  Answer<std::string> mailbox_get_block(std::string item_id, std::int64_t block,
                                        server_api::SignedHeaders headers) override {
    return api_.mailbox_get_block(std::move(item_id), block, std::move(headers));
  }
  // block_count travels beside the signed body, not in it. complete_item passes the listing's
  // count after a download and 0 for a declined item.
  Answer<void> mailbox_complete(std::string item_id, nlohmann::json body, std::int64_t block_count) override {
    return api_.mailbox_complete(std::move(item_id), std::move(body), block_count);
  }

 private:
  HealingServerApi api_;
};

class HealingMailboxServer final : public MailboxServer {
 public:
  explicit HealingMailboxServer(std::shared_ptr<account_server::ServerClients> clients)
      : clients_(std::move(clients)) {}
  Result<std::shared_ptr<MailboxApi>> client() override {
    // A client that cannot be had comes back as the error, before an adapter exists. Otherwise it
    // moves into the adapter and lives as long as the caller's shared pointer to it.
    auto c = clients_->client();
    if (!c) return fail(c.error());
    return std::make_shared<HealingMailboxApi>(std::move(*c));
  }

 private:
  const std::shared_ptr<account_server::ServerClients> clients_;
};

}  // namespace

// The returned server shares ownership of clients and so keeps it alive. clients must not be null,
// since client() calls through it untested.
std::shared_ptr<MailboxServer> healing_mailbox_server(std::shared_ptr<account_server::ServerClients> clients) {
  return std::make_shared<HealingMailboxServer>(std::move(clients));
}

}  // namespace pn::mailbox
