#pragma once
// Stands in front of the page's transfer listener for the send that follows
// an accepted offer: tells the page once that the offer's session started,
// keeps the offer's frontier and counts progress for the post-accept ladder.
// Blocked, resumed, guided and cancelled events are not passed on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ports/transfer_event_listener.hpp"
#include "session/offers/offer_book.hpp"

namespace pn::offers {

class OfferSessionRelay final : public TransferEventListener {
 public:
  OfferSessionRelay(std::string offer_id, std::shared_ptr<TransferEventListener> inner, std::weak_ptr<OfferBook> book,
                    std::shared_ptr<std::atomic<std::uint64_t>> progress);

  void on_progress(TransferProgress progress) override;
  void on_path_dropped(std::string session_id, std::string file_id) override;
  void on_path_restored(std::string session_id, std::string file_id, std::uint64_t resumed_at_offset) override;
  void on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes_sent) override;
  void on_file_completed(std::string session_id, std::string file_id) override;
  void on_session_failed(std::string session_id, PnError error) override;
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_transfer_cancelled(std::string, bool) override {}

  const std::shared_ptr<std::atomic<std::uint64_t>>& progress() const { return progress_; }

 private:
  void first_event(const std::string& session_id);
  void frontier(const std::string& file_id, std::uint64_t offset);

  const std::string offer_id_;
  const std::shared_ptr<TransferEventListener> inner_;
  const std::weak_ptr<OfferBook> book_;
  const std::shared_ptr<std::atomic<std::uint64_t>> progress_;
  std::atomic<bool> started_{false};
};

}  // namespace pn::offers
