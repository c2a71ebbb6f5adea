#pragma once
// The mailbox service of the core session: the items waiting for this
// device, the download of one into a part file, its completion, and files
// left for another device of the account. Every request is signed with this
// device's key and goes through the self-healing client. Uploads ride out
// outages and are journaled, so one cut short goes on later (at the next
// start too) instead of lying unfinished on the server.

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
#include "ports/storage_backend.hpp"
#include "ports/transfer_event_listener.hpp"
#include "session/account_server/clients.hpp"
#include "session/mailbox/context.hpp"
#include "session/mailbox/fetch_book.hpp"
#include "session/mailbox/mailbox_ops.hpp"
#include "session/mailbox/mailbox_verbs.hpp"
#include "session/mailbox/server.hpp"
#include "session/mailbox/upload_journal.hpp"
#include "session/peers/peers.hpp"

namespace pn::mailbox {

inline constexpr std::string_view kNotRunning = "the mailbox service is not running";

// Who hears of an upload that goes on after the call that began it ended
// (a restart, an outage past the call's patience), and where its final
// word goes.
class UploadNotices {
 public:
  virtual ~UploadNotices() = default;
  // The page's listener for sends nobody waits on; none when unregistered.
  virtual std::shared_ptr<TransferEventListener> listener() = 0;
  // Into the transfer history: the item arrived, or why it never will.
  virtual void finished(const UploadTag& tag, const std::string& item_id, const Status& outcome) = 0;
};

struct MailboxParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<MailboxContext> context;
  std::shared_ptr<MailboxServer> server;
  // The verified roster and the field sync (the account services' roster seam).
  std::shared_ptr<AccountServer> roster;
  // A friend's pinned account key, which its items are checked under.
  std::shared_ptr<peers::Keys> keys;
  // Where the upload journal lives (kJournalDir in the data directory).
  std::shared_ptr<StorageBackend> storage;
  std::filesystem::path journal_dir;
  // Where fetches note their part files (kFetchPartsFile in the data directory).
  std::filesystem::path parts_file;
  std::shared_ptr<UploadNotices> notices;
  RetryPolicy retry{};
  // The journal's first look after the start, and the longest wait between
  // two looks while uploads are left.
  std::chrono::milliseconds resume_after{2'000};
  std::chrono::milliseconds resume_longest{300'000};
};

// One upload as its caller describes it.
struct UploadRequest {
  std::string to_account;
  std::string to_device;
  std::optional<UploadBatch> batch;
  UploadTag tag;
  // Hears the progress and any outage; none: nobody.
  std::shared_ptr<TransferEventListener> listener;
};

class MailboxService final : public MailboxVerbs, public std::enable_shared_from_this<MailboxService> {
 public:
  explicit MailboxService(MailboxParts parts);
  MailboxService(const MailboxService&) = delete;
  MailboxService& operator=(const MailboxService&) = delete;

  // The verbs run from here on, and uploads a journal holds go on; after
  // the stop the verbs fail with kNotRunning.
  void start();
  void async_stop();

  // ---- blocking: plain threads only --------------------------------------------------
  Result<std::vector<server_api::MailboxItem>> list() override;
  // The item into the part file, opened with this device's published key
  // and the account key's, resumed after what a part file already holds.
  // Only an item this account or a friend signed is taken: anything else
  // is refused before its part file exists.
  Result<DownloadResult> download(const server_api::MailboxItem& item, const std::filesystem::path& part_path,
                                  Completion completion);
  // Tells the server the item is taken; it drops it.
  Status complete(const std::string& item_id, std::int64_t block_count);
  // Completes each item without downloading it; the first failure stops.
  // Whatever a fetch of them left on disk goes either way.
  Status decline(const std::vector<std::string>& item_ids) override;
  // One file for another device of this account: its published key from the
  // account's fields, vouched for by the account and checked against the
  // verified roster. The new item's id.
  Result<std::string> send_to_own_device(const std::string& recipient, const std::filesystem::path& path,
                                         const std::string& filename, const std::string& mime,
                                         std::shared_ptr<TransferEventListener> listener = nullptr,
                                         std::string transfer_id = {}, std::string file_id = {}) override;
  // A built envelope uploaded for the friend and offer senders.
  Result<UploadResult> upload(const MailboxEnvelope& envelope, UploadRequest request);

  // What fetches keep between calls (fetch.hpp).
  FetchBook& fetch_book() { return fetch_book_; }

 private:
  struct Call {
    std::shared_ptr<MailboxApi> api;
    MailboxIdentity id;
    ServerAuth auth;
  };
  Result<Call> begin_call();
  OpsEnv env() const { return OpsEnv{clock_, runtime_, retry_}; }
  // The journaled upload: created, recorded, its blocks sent, finalized.
  boost::asio::awaitable<MailboxResult<UploadResult>> run_upload(Call call, const MailboxEnvelope& envelope,
                                                                 UploadRequest request);
  // The uploads the journal holds, each taken on from its acknowledged
  // blocks; true while some are left for a later look.
  boost::asio::awaitable<bool> resume_pending();
  static boost::asio::awaitable<void> resume_loop(std::weak_ptr<MailboxService> weak);

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<MailboxContext> context_;
  const std::shared_ptr<peers::Keys> keys_;
  const std::shared_ptr<MailboxServer> server_;
  const std::shared_ptr<AccountServer> roster_;
  const std::shared_ptr<UploadNotices> notices_;
  const RetryPolicy retry_;
  const std::chrono::milliseconds resume_after_;
  const std::chrono::milliseconds resume_longest_;
  UploadJournal journal_;
  FetchBook fetch_book_;
  std::atomic<bool> running_{false};
  Mutex<std::optional<JoinHandle<void>>> resumer_{"mailbox resumer lock"};
};

}  // namespace pn::mailbox
