/*
 * Keeps the sender's offer state in four maps, each behind its own lock, and filters the statuses
 * that reach the listener. Only the pending sends go to disk: add, delivered and end_offer rewrite
 * the whole file while they hold that map's lock. report_offer_status reads what end_offer,
 * record_accept_device and hold_local_lane left behind, so those must run before the statuses they
 * are meant to stop. The listener is called with none of the book's locks held.
 */
#include "session/offers/offer_book.hpp"

#include <algorithm>
#include <limits>

#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "obs/log/log.hpp"

namespace pn::offers {

namespace {

std::string first8(std::string_view s) { return std::string(s.substr(0, 8)); }
std::string cut32(std::string_view s) { return std::string(s.substr(0, 32)); }

}  // namespace

bool is_terminal(std::string_view status) {
  return status == "accepted" || status == "declined" || status == "expired" || status == "cancelled";
}

OfferBook::OfferBook(std::shared_ptr<StorageBackend> storage, std::shared_ptr<OfferListenerSlot> listener,
                     std::shared_ptr<Clock> clock)
    : storage_(std::move(storage)), listener_(std::move(listener)), clock_(std::move(clock)) {}

void OfferBook::load(PendingSends sends) {
  auto held = pending_.lock();
  held->clear();
  // Each hold starts at 0, meaning none: it is a monotonic time and would mean nothing after a
  // restart.
  for (auto& [id, send] : sends) held->emplace(id, HeldSend{std::move(send), 0});
}

std::uint64_t OfferBook::add(const std::string& offer_id, PendingSend send) {
  std::uint64_t seq = 1;
  {
    auto held = pending_.lock();
    // One above the highest seq held, so seqs 3 and 7 give 8 and an empty map gives 1. It is
    // worked out before the eviction.
    for (const auto& [_, h] : *held) seq = std::max(seq, h.send.seq + 1);
    // A loop, since load applies no cap: with 66 loaded, three go, and the new one makes 64.
    while (held->size() >= kPendingCap) {
      // The smallest (seq, offer id); std::string orders a proper prefix first.
      auto oldest = std::min_element(held->begin(), held->end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.send.seq, a.first) < std::tie(b.second.send.seq, b.first);
      });
      log::warn(kTarget, {{"offer_id", oldest->first}}, "pending-send cap reached — evicting the oldest retained manifest");
      held->erase(oldest);
    }
    send.seq = seq;
    (*held)[offer_id] = HeldSend{std::move(send), 0};
    write_file(*held);
  }
  return seq;
}

std::optional<PendingSend> OfferBook::pending(const std::string& offer_id) {
  auto held = pending_.lock();
  auto it = held->find(offer_id);
  if (it == held->end()) return std::nullopt;
  return it->second.send;
}

std::optional<std::string> OfferBook::pending_send_recipient(const std::string& offer_id) {
  auto held = pending_.lock();
  auto it = held->find(offer_id);
  if (it == held->end()) return std::nullopt;
  return it->second.send.to_account;
}

std::size_t OfferBook::pending_count() { return pending_.lock()->size(); }

std::vector<std::string> OfferBook::pending_ids() {
  std::vector<std::pair<std::uint64_t, std::string>> order;
  {
    auto held = pending_.lock();
    for (const auto& [id, h] : *held) order.emplace_back(h.send.seq, id);
  }
  // Pairs sort by seq, then by id, the same order in which add picks what to evict.
  std::sort(order.begin(), order.end());
  std::vector<std::string> ids;
  for (auto& [_, id] : order) ids.push_back(std::move(id));
  return ids;
}

void OfferBook::delivered(const std::string& offer_id) {
  auto held = pending_.lock();
  // The file is rewritten only when something was removed, so a repeated call costs no disk write.
  if (held->erase(offer_id) > 0) write_file(*held);
}

void OfferBook::wipe() { pending_.lock()->clear(); }

void OfferBook::end_offer(const std::string& offer_id, OfferEndKind kind) {
  // The ending is on record before the manifest goes, and its lock is released before the next is
  // taken.
  ended_.lock()->insert(offer_id, kind);
  auto held = pending_.lock();
  if (held->erase(offer_id) > 0) write_file(*held);
}

std::optional<OfferEndKind> OfferBook::offer_end_kind(const std::string& offer_id) {
  auto ended = ended_.lock();
  if (const auto* k = ended->find(offer_id)) return *k;
  return std::nullopt;
}

void OfferBook::record_accept_device(const std::string& offer_id, const std::string& device_id) {
  if (device_id.empty() || device_id.size() > 128) return;
  accept_devices_.lock()->insert(offer_id, device_id);
}

std::optional<std::string> OfferBook::accepted_offer_device(const std::string& offer_id) {
  auto devices = accept_devices_.lock();
  if (const auto* d = devices->find(offer_id)) return *d;
  return std::nullopt;
}

void OfferBook::hold_local_lane(const std::string& offer_id, std::uint64_t seconds) {
  const auto now = static_cast<std::uint64_t>(clock_->monotonic_ms());
  // Both steps saturate instead of wrapping, since a wrapped sum could land in the past and end
  // the hold at once. At clock 5000, 30 seconds give 35000; a huge count gives the largest signed
  // value, which is what the field can store.
  const std::uint64_t add = seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                                ? std::numeric_limits<std::uint64_t>::max()
                                : seconds * 1000;
  const std::uint64_t until = add > std::numeric_limits<std::uint64_t>::max() - now
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now + add;
  auto held = pending_.lock();
  auto it = held->find(offer_id);
  // The manifest may have gone while the lane ran, for example on delivery; there is then nothing
  // to hold.
  if (it == held->end()) return;
  it->second.lane_hold_until_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(until, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

void OfferBook::clear_lane_hold(const std::string& offer_id) {
  auto held = pending_.lock();
  if (auto it = held->find(offer_id); it != held->end()) it->second.lane_hold_until_ms = 0;
}

bool OfferBook::frontier_update(const std::string& offer_id, const std::string& file_id_hex, std::uint64_t offset) {
  auto id = encoding::from_hex_array<16>(file_id_hex);
  if (!id) return false;
  auto frontier = frontier_.lock();
  auto* files = frontier->find(offer_id);
  // A first report for this offer makes an empty file map, then looks it up again to get a pointer
  // to the stored entry.
  if (files == nullptr) {
    frontier->insert(offer_id, {});
    files = frontier->find(offer_id);
  }
  // A file not seen before starts at 0, so a first report of 0 returns false. Reports of 100, 40
  // and 250 return true, false and true.
  auto& at = (*files)[*id];
  if (offset <= at) return false;
  at = offset;
  return true;
}

std::map<Id16, std::uint64_t> OfferBook::take_frontier(const std::string& offer_id) {
  auto frontier = frontier_.lock();
  std::map<Id16, std::uint64_t> out;
  // The offsets are moved out and the entry erased under one lock, so a second call gets an empty
  // map and later reports count from 0 again.
  if (auto* files = frontier->find(offer_id)) out = std::move(*files);
  frontier->erase(offer_id);
  return out;
}

bool OfferBook::report_offer_status(const std::string& offer_id, const std::string& status) {
  const std::string short_id = first8(offer_id);
  // After a cancel made here, a late "expired" or "accepted" is dropped, while "cancelled" itself
  // still passes. An offer ended as declined is not stopped by this test.
  if (status != "cancelled" && offer_end_kind(offer_id) == OfferEndKind::CancelledHere) {
    log::debug(kTarget, {{"offer_id", short_id}}, "dropping {}: this offer was cancelled here", cut32(status));
    return false;
  }
  // Once a device has accepted, another device's "declined" or a late "expired" must not undo it
  // on the page.
  if (status != "cancelled" && status != "accepted" && accepted_offer_device(offer_id)) {
    log::debug(kTarget, {{"offer_id", short_id}}, "dropping {}: this offer was already accepted here", cut32(status));
    return false;
  }
  if (status == "receiver_unreachable") {
    auto held = pending_.lock();
    auto it = held->find(offer_id);
    // The hold ends at its exact millisecond: with a hold until 35000, a status at 34999 is
    // dropped and one at 35000 passes.
    if (it != held->end() && clock_->monotonic_ms() < it->second.lane_hold_until_ms) {
      log::debug(kTarget, {{"offer_id", short_id}},
                 "holding receiver_unreachable: a local control lane is still trying for this offer");
      return false;
    }
  }
  log::debug(kTarget, {{"offer_id", short_id}}, "offer status {}", cut32(status));
  // The result says that the gate let the status through, so it is true even with no listener set.
  if (auto l = listener()) l->on_offer_status(offer_id, status);
  return true;
}

void OfferBook::end_declined_offer(const std::string& offer_id) {
  if (offer_id.empty() || offer_id.size() > 64) return;
  // A decline from one device must not remove the manifest that another device's accept still
  // needs.
  if (accepted_offer_device(offer_id)) return;
  end_offer(offer_id, OfferEndKind::Declined);
}

void OfferBook::persist() { write_file(*pending_.lock()); }

// Called with the pending sends' lock held: a change is on disk before any
// other thread sees it, and two writers cannot land an older copy last.
void OfferBook::write_file(const std::map<std::string, HeldSend>& held) {
  PendingSends copy;
  for (const auto& [id, h] : held) copy.emplace(id, h.send);
  const std::string text = record::write(copy);
  // Each write carries the full map, so after a failure the next successful one brings the file up
  // to date.
  if (auto r = storage_->write_atomic(storage_->join(kPendingSendsFile), text); !r)
    log::debug(kTarget, {{"error", r.error().display()}}, "persist pending sends failed (best-effort)");
}

// Copies the pointer under the slot's lock, so the caller can use the listener after the lock is
// released.
std::shared_ptr<TransferOfferListener> OfferBook::listener() { return *listener_->lock(); }

}  // namespace pn::offers
