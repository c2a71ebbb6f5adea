/*
 * Answers what a mailbox send to a friend needs from the session: the friend's key, devices and
 * handle, and where to report the start and the history. Each call goes to its source again
 * through the held pointers and keeps nothing between calls. friend_send_context hands the object
 * out behind its interface.
 */
#include "session/mailbox/friend_send_sources.hpp"

#include "domain/crypto/contact_lookup.hpp"
#include "obs/log/log.hpp"
#include "ports/storage_backend.hpp"
#include "session/friends/books.hpp"
#include "session/friends/friends_service.hpp"

namespace pn::mailbox {

namespace {

class SourcedFriendSendContext final : public FriendSendContext {
 public:
  explicit SourcedFriendSendContext(FriendSendSources s) : s_(std::move(s)) {}

  Result<crypto::PublicKey32> friend_account_key(const std::string& account_id) override {
    auto key = contact_store::account_pubkey(*s_.books->contacts.lock(), account_id);
    if (!key) return fail(key.error().to_pn_error());
    return crypto::PublicKey32(*key);
  }
  Result<std::vector<std::string>> friend_device_ids(const std::string& account_id) override {
    // The context holds no lasting claim on the friends service; once that is gone the lookup
    // fails instead of reaching into it.
    auto friends = s_.friends.lock();
    if (!friends) return fail(ErrorKind::Internal, "the core session is closed");
    auto devices = friends->list_friend_devices(account_id);
    if (!devices) return fail(devices.error());
    std::vector<std::string> out;
    for (const auto& d : *devices) out.push_back(d.device_id);
    return out;
  }
  std::optional<std::string> friend_display_name(const std::string& account_id) override {
    auto c = contact_store::get(*s_.books->contacts.lock(), account_id);
    // A contact without a handle is treated like a failed lookup, so the caller gets no name
    // rather than an empty one.
    if (!c || c->handle.empty()) return std::nullopt;
    return c->handle;
  }
  void announce_started(const std::string& account_id, const std::string& transfer_id, const std::string& lane,
                        std::size_t file_count, std::uint64_t total_bytes) override {
    // The copy is made in a statement of its own: what lock() returned is gone before the listener
    // is called, and the copy keeps the listener alive meanwhile.
    const std::shared_ptr<TransferOfferListener> listener = *s_.page->lock();
    if (listener) listener->on_friend_send_started(account_id, transfer_id, lane, file_count, total_bytes);
  }
  void record_history(TransferHistoryRecord record) override {
    bool changed = false;
    auto written = s_.history->change_and_write(
        *s_.storage, s_.storage->join(kTransferHistoryFile),
        [&](std::vector<TransferHistoryRecord>& records) {
          // The record is moved away here, so the callback can do its work only once.
          transfer_history::upsert(records, std::move(record));
          return true;
        },
        changed);
    if (!written)
      log::warn("pn::svc::transfer_history", {{"error", written.error().display()}},
                "persist friend mailbox send history failed");
    // A failed write is logged, not returned; whether the listener hears depends on changed alone.
    if (!changed) return;
    const std::shared_ptr<TransferOfferListener> listener = *s_.page->lock();
    if (listener) listener->on_transfer_history_changed();
  }

 private:
  const FriendSendSources s_;
};

}  // namespace

std::shared_ptr<FriendSendContext> friend_send_context(FriendSendSources sources) {
  return std::make_shared<SourcedFriendSendContext>(std::move(sources));
}

}  // namespace pn::mailbox
