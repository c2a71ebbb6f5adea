#pragma once
// The mailbox service of the core session: the items waiting for this
// device, the download of one into a part file, its completion, and files
// left for another device of the account. Every request is signed with this
// device's key and goes through the self-healing client.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "session/account_server/server.hpp"
#include "session/mailbox/context.hpp"
#include "session/mailbox/mailbox_ops.hpp"
#include "session/mailbox/server.hpp"

namespace pn::mailbox {

inline constexpr std::string_view kNotRunning = "the mailbox service is not running";

struct MailboxParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<MailboxContext> context;
  std::shared_ptr<MailboxServer> server;
  // The verified roster and the field sync (the account services' roster seam).
  std::shared_ptr<AccountServer> roster;
};

class MailboxService final : public std::enable_shared_from_this<MailboxService> {
 public:
  explicit MailboxService(MailboxParts parts);
  MailboxService(const MailboxService&) = delete;
  MailboxService& operator=(const MailboxService&) = delete;

  // The verbs run from here on; after the stop they fail with kNotRunning.
  void start();
  void async_stop();

  // ---- blocking: plain threads only --------------------------------------------------
  Result<std::vector<server_api::MailboxItem>> list();
  // The item into the part file, opened with this device's published key
  // and the account key's, resumed after what a part file already holds.
  Result<DownloadResult> download(const server_api::MailboxItem& item, const std::filesystem::path& part_path,
                                  Completion completion);
  // Tells the server the item is taken; it drops it.
  Status complete(const std::string& item_id, std::int64_t block_count);
  // Completes each item without downloading it; the first failure stops.
  Status decline(const std::vector<std::string>& item_ids);
  // One file for another device of this account: its published key from the
  // account's fields, checked against the verified roster. The new item's id.
  Result<std::string> send_to_own_device(const std::string& recipient, const std::filesystem::path& path,
                                         const std::string& filename, const std::string& mime);
  // A built envelope uploaded for the friend and offer senders.
  Result<UploadResult> upload(const std::string& to_account, const std::string& to_device,
                              const MailboxEnvelope& envelope, std::optional<UploadBatch> batch);

 private:
  struct Call {
    std::shared_ptr<MailboxApi> api;
    MailboxIdentity id;
    ServerAuth auth;
  };
  Result<Call> begin_call();
  OpsEnv env() const { return OpsEnv{clock_, runtime_}; }

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<MailboxContext> context_;
  const std::shared_ptr<MailboxServer> server_;
  const std::shared_ptr<AccountServer> roster_;
  std::atomic<bool> running_{false};
};

}  // namespace pn::mailbox
