// The session's side of the friend mailbox sender: the friend's pinned key
// and devices, the page's announcement and the history, holding the
// session weakly.
#include "runtime/core_session/core_session.hpp"
#include "obs/log/log.hpp"
#include "session/friends/friends_service.hpp"
#include "session/mailbox/friend_send.hpp"

namespace pn {

namespace {

class SessionFriendSendContext final : public mailbox::FriendSendContext {
 public:
  explicit SessionFriendSendContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  Result<crypto::PublicKey32> friend_account_key(const std::string& account_id) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the core session is closed");
    auto key = contact_store::account_pubkey(*s->contact_store.lock(), account_id);
    if (!key) return fail(key.error().to_pn_error());
    return crypto::PublicKey32(*key);
  }
  Result<std::vector<std::string>> friend_device_ids(const std::string& account_id) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the core session is closed");
    auto devices = s->friends().list_friend_devices(account_id);
    if (!devices) return fail(devices.error());
    std::vector<std::string> out;
    for (const auto& d : *devices) out.push_back(d.device_id);
    return out;
  }
  std::optional<std::string> friend_display_name(const std::string& account_id) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto c = contact_store::get(*s->contact_store.lock(), account_id);
    if (!c || c->handle.empty()) return std::nullopt;
    return c->handle;
  }
  void announce_started(const std::string& account_id, const std::string& transfer_id, const std::string& lane,
                        std::size_t file_count, std::uint64_t total_bytes) override {
    auto s = s_.lock();
    if (!s) return;
    const std::shared_ptr<TransferOfferListener> listener = *s->offer_listener.lock();
    if (listener) listener->on_friend_send_started(account_id, transfer_id, lane, file_count, total_bytes);
  }
  void record_history(TransferHistoryRecord record) override {
    auto s = s_.lock();
    if (!s) return;
    if (auto written = s->upsert_transfer_record(std::move(record)); !written)
      log::warn("pn::svc::transfer_history", {{"error", written.error().display()}},
                "persist friend mailbox send history failed");
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<mailbox::FriendSendContext> make_friend_send_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionFriendSendContext>(std::move(session));
}

}  // namespace pn
