#include "session/wiring/friend_send_sources.hpp"

#include "domain/crypto/contact_lookup.hpp"
#include "obs/log/log.hpp"
#include "session/friends/books.hpp"
#include "session/friends/friends_service.hpp"
#include "session/settings/history_records.hpp"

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
    if (!c || c->handle.empty()) return std::nullopt;
    return c->handle;
  }
  void announce_started(const std::string& account_id, const std::string& transfer_id, const std::string& lane,
                        std::size_t file_count, std::uint64_t total_bytes) override {
    const std::shared_ptr<TransferOfferListener> listener = *s_.page->lock();
    if (listener) listener->on_friend_send_started(account_id, transfer_id, lane, file_count, total_bytes);
  }
  void record_history(TransferHistoryRecord record) override {
    auto history = s_.history.lock();
    if (!history) return;
    if (auto written = history->upsert_history_record(std::move(record)); !written)
      log::warn("pn::svc::transfer_history", {{"error", written.error().display()}},
                "persist friend mailbox send history failed");
  }

 private:
  const FriendSendSources s_;
};

}  // namespace

std::shared_ptr<FriendSendContext> friend_send_context(FriendSendSources sources) {
  return std::make_shared<SourcedFriendSendContext>(std::move(sources));
}

}  // namespace pn::mailbox
