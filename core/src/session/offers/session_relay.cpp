/*
 * Passes a send's events on to the page's listener after steps of its own: the first event
 * announces the session, and events that show movement raise the shared progress counter. The book
 * is held weakly; once it is gone, the announcement and the frontier fall away while forwarding
 * goes on.
 */
#include "session/offers/session_relay.hpp"

namespace pn::offers {

OfferSessionRelay::OfferSessionRelay(std::string offer_id, std::shared_ptr<TransferEventListener> inner,
                                     std::weak_ptr<OfferBook> book,
                                     std::shared_ptr<std::atomic<std::uint64_t>> progress)
    : offer_id_(std::move(offer_id)), inner_(std::move(inner)), book_(std::move(book)), progress_(std::move(progress)) {}

void OfferSessionRelay::first_event(const std::string& session_id) {
  // The exchange lets one caller through even if events come on several threads. The flag is spent
  // before the book and its listener are looked up, so an announcement missed here is not made up
  // later.
  if (started_.exchange(true)) return;
  auto book = book_.lock();
  if (!book) return;
  if (auto l = book->listener()) l->on_offer_session_started(offer_id_, session_id);
}

void OfferSessionRelay::frontier(const std::string& file_id, std::uint64_t offset) {
  auto book = book_.lock();
  // An offset the book turns down does not count as progress.
  if (book && book->frontier_update(offer_id_, file_id, offset)) progress_->fetch_add(1);
}

void OfferSessionRelay::on_progress(TransferProgress progress) {
  // Both steps read `progress`, so they must precede the move below.
  first_event(progress.session_id);
  frontier(progress.file_id, progress.committed_offset);
  if (inner_) inner_->on_progress(std::move(progress));
}

void OfferSessionRelay::on_path_dropped(std::string session_id, std::string file_id) {
  first_event(session_id);
  if (inner_) inner_->on_path_dropped(std::move(session_id), std::move(file_id));
}

void OfferSessionRelay::on_path_restored(std::string session_id, std::string file_id, std::uint64_t resumed_at_offset) {
  first_event(session_id);
  frontier(file_id, resumed_at_offset);
  if (inner_) inner_->on_path_restored(std::move(session_id), std::move(file_id), resumed_at_offset);
}

void OfferSessionRelay::on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes_sent) {
  first_event(session_id);
  progress_->fetch_add(1);
  if (inner_) inner_->on_bytes_sent(std::move(session_id), std::move(file_id), bytes_sent);
}

void OfferSessionRelay::on_file_completed(std::string session_id, std::string file_id) {
  first_event(session_id);
  progress_->fetch_add(1);
  if (inner_) inner_->on_file_completed(std::move(session_id), std::move(file_id));
}

void OfferSessionRelay::on_session_failed(std::string session_id, PnError error) {
  // A session that fails at once is still announced first; a failure does not raise the counter.
  first_event(session_id);
  if (inner_) inner_->on_session_failed(std::move(session_id), std::move(error));
}

}  // namespace pn::offers
