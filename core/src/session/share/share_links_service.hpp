#pragma once
// Share links as a service of the core session: creation and deletion
// against the account server over its self-healing client, each run to its
// end on the core runtime while the caller blocks, and the store of created
// shares with the progress listener (`ShareLinks`) updated after it.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "session/account_server/clients.hpp"
#include "services/account_link/link_book.hpp"
#include "session/share/context.hpp"
#include "session/share/share_links.hpp"
#include "session/share/share_verbs.hpp"

namespace pn {
class SafeRuntime;
}

namespace pn::share {

struct ShareParts {
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<ShareContext> context;
  std::shared_ptr<account_server::ServerClients> server;
  // The base URL a link names.
  std::shared_ptr<account_link::LinkBook> link;
};

inline constexpr std::string_view kStoppedText = "share: share links are not running";

class ShareLinksService final : public ShareVerbs {
 public:
  // Loads shares.json (an unreadable store starts empty, with a warning).
  explicit ShareLinksService(ShareParts parts);
  ShareLinksService(const ShareLinksService&) = delete;
  ShareLinksService& operator=(const ShareLinksService&) = delete;

  void start();
  // Later creations and deletions fail with kStoppedText and send nothing.
  void async_stop();

  // Both block on the server: never on a runtime thread.
  Result<ShareCreated> create(const std::vector<std::string>& paths) override;
  Status revoke(const std::string& share_id) override;

  void set_listener(std::shared_ptr<ShareListener> listener) override { links_->set_listener(std::move(listener)); }
  const std::shared_ptr<ShareLinks>& links() const override { return links_; }

 private:
  const ShareParts parts_;
  const std::shared_ptr<ShareLinks> links_;
  std::atomic<bool> running_{false};
};

}  // namespace pn::share
