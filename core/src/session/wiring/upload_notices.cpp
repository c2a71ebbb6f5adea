/*
 * Turns the outcome of a mailbox upload into a transfer history record, and hands out the
 * auto-send listener while the sends that own it exist.
 */
#include "session/wiring/upload_notices.hpp"

#include "obs/log/log.hpp"
#include "session/settings/history_records.hpp"
#include "session/wiring/offer_sends.hpp"

namespace pn::mailbox {

namespace {

class SourcedUploadNotices final : public UploadNotices {
 public:
  explicit SourcedUploadNotices(UploadNoticeSources s) : s_(std::move(s)) {}

  std::shared_ptr<TransferEventListener> listener() override {
    auto sends = s_.sends.lock();
    return sends ? sends->auto_send_listener() : nullptr;
  }

  // Success and failure both leave a record; with the history gone, the outcome is dropped.
  void finished(const UploadTag& tag, const std::string& item_id, const Status& outcome) override {
    auto history = s_.history.lock();
    if (!history) return;
    TransferHistoryRecord rec;
    // Without a transfer id the mailbox item id stands in, so the record still has an id.
    rec.id = tag.transfer_id.empty() ? item_id : tag.transfer_id;
    rec.peer_device_id = tag.peer_device;
    if (!tag.peer_account.empty()) rec.peer_account_id = tag.peer_account;
    rec.direction = TransferDirection::Send;
    // A failed upload counts no bytes as sent: a 500-byte file is recorded as 500 of 500 on
    // success and 0 of 500 on failure.
    rec.files.push_back(TransferHistoryFile{tag.file_name, tag.file_size, outcome ? tag.file_size : 0, std::nullopt});
    rec.total_bytes = tag.file_size;
    if (outcome) {
      rec.status = {TransferStatus::Kind::Completed};
    } else {
      rec.status = {TransferStatus::Kind::Failed};
      rec.failure_reason = outcome.error().display();
      rec.failure_code = outcome.error().code();
    }
    rec.started_at = tag.started_at;
    // Milliseconds become seconds: 12000 is stored as 12.
    rec.ended_at = s_.clock->unix_now_ms() / 1000;
    rec.path_class = PathClass::Mailbox;
    // The caller gets no result, so a failed write is only logged.
    if (auto written = history->upsert_history_record(std::move(rec)); !written)
      log::warn("pn::svc::transfer_history", {{"error", written.error().display()}},
                "persist resumed mailbox upload history failed");
  }

 private:
  const UploadNoticeSources s_;
};

}  // namespace

std::shared_ptr<UploadNotices> upload_notices(UploadNoticeSources sources) {
  return std::make_shared<SourcedUploadNotices>(std::move(sources));
}

}  // namespace pn::mailbox
