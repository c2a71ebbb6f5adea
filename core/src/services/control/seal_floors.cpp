/*
 * Tracks the highest accepted counter per receive mark and one send floor shared by all peers,
 * both under book_, and saves them through the store. Accepted counters arrive through a sink that
 * calls raise(); send counters get a higher limit through extend_send(). Both change memory first
 * and then call persist(), which takes write_ before book_ and lets go of book_ before the store
 * is written.
 */
#include "services/control/seal_floors.hpp"

#include <algorithm>
#include <limits>

#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::control {

namespace {

// Tests before adding, so a sum past the top stays at the maximum instead of wrapping to a small
// floor.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Holds the book weakly, so a sealed state that outlives the book keeps a working sink whose
// reports then do nothing.
class MarkSink final : public control_seal::RecvFloorSink {
 public:
  MarkSink(std::weak_ptr<FloorBook> book, const crypto::Digest32& id, bool durable)
      : book_(std::move(book)), id_(id), durable_(durable) {}
  void accepted(std::uint64_t counter) override {
    if (auto book = book_.lock()) book->raise(id_, counter, durable_);
  }

 private:
  std::weak_ptr<FloorBook> book_;
  crypto::Digest32 id_;
  bool durable_;
};

}  // namespace

crypto::Digest32 recv_mark_id(std::span<const std::uint8_t, 32> frame_key, std::uint8_t own_direction) {
  const std::uint8_t dir[1] = {own_direction};
  return crypto::sha256({crypto::as_bytes(kRecvFloorLabel), frame_key, dir});
}

FloorBook::FloorBook(std::shared_ptr<SealFloorStore> store) : store_(std::move(store)) {
  if (!store_) return;
  const SealFloors loaded = store_->load();
  auto book = book_.lock();
  book->send_floor = loaded.send_floor;
  for (const auto& [hex, high] : loaded.recv_floors) {
    auto id = encoding::from_hex_array<32>(hex);
    // A malformed id in the stored floors is skipped and the rest still load.
    if (!id || book->marks.contains(*id)) continue;
    book->marks.emplace(*id, Mark{high, true});
    book->order.push_back(*id);
  }
}

std::optional<std::uint64_t> FloorBook::recv_mark(const crypto::Digest32& id) {
  auto book = book_.lock();
  auto it = book->marks.find(id);
  if (it == book->marks.end()) return std::nullopt;
  return it->second.high;
}

std::shared_ptr<control_seal::RecvFloorSink> FloorBook::sink(const crypto::Digest32& id, bool durable) {
  // Without a store a mark is never durable, so raise() does not reach persist() for it.
  return std::make_shared<MarkSink>(weak_from_this(), id, durable && store_);
}

void FloorBook::raise(const crypto::Digest32& id, std::uint64_t counter, bool durable) {
  bool write = false;
  {
    auto book = book_.lock();
    auto it = book->marks.find(id);
    if (it == book->marks.end()) {
      // marks and order gain and lose ids together, so the front of order is always present in
      // marks.
      if (book->marks.size() >= kRecvMarkCap) {
        book->marks.erase(book->order.front());
        book->order.pop_front();
      }
      it = book->marks.emplace(id, Mark{counter, durable}).first;
      book->order.push_back(id);
      write = durable;
    } else if (counter > it->second.high || (durable && !it->second.durable)) {
      // Reached for a higher counter, or for the first durable report on a memory-only mark. With
      // high at 50, a durable report of 40 keeps 50 but makes the mark durable and writes it.
      it->second.high = std::max(it->second.high, counter);
      it->second.durable = it->second.durable || durable;
      write = durable;
    }
  }
  if (write) persist();
}

control_seal::SendCounter FloorBook::new_send_counter(std::uint64_t clock_start) {
  std::uint64_t start = 0;
  std::uint64_t limit = 0;
  {
    auto book = book_.lock();
    // With a store, each new counter starts at or above the limit of the one before. From a clock
    // start of 1000 and a floor of 0 the first gets 1000 to 1000 + 2^32, and the next starts no
    // lower than that limit.
    start = std::max(clock_start, book->send_floor);
    limit = saturating_add(start, kSendReserve);
    if (store_) book->send_floor = limit;
  }
  auto counter = std::make_shared<control_seal::SendCounterCell>(start);
  if (!store_) return counter;
  // The raised floor is written before the counter is handed out, so values are not used ahead of
  // the attempt to save their floor.
  persist();
  counter->reserve(limit, [weak = weak_from_this()](std::uint64_t needed) {
    auto self = weak.lock();
    return self ? self->extend_send(needed) : std::numeric_limits<std::uint64_t>::max();
  });
  return counter;
}

std::uint64_t FloorBook::extend_send(std::uint64_t needed) {
  std::uint64_t limit = 0;
  {
    auto book = book_.lock();
    // The floor may already be higher through another peer's counter; taking the maximum keeps it
    // from moving down.
    limit = std::max(book->send_floor, saturating_add(needed, kSendReserve));
    book->send_floor = limit;
  }
  persist();
  return limit;
}

void FloorBook::persist() {
  if (!store_) return;
  auto writing = write_.lock();  // one write at a time, each with the latest floors
  SealFloors floors;
  {
    // The book is locked just for this copy, so threads that raise marks do not wait for the disk.
    auto book = book_.lock();
    floors.send_floor = book->send_floor;
    for (const auto& [id, mark] : book->marks)
      if (mark.durable) floors.recv_floors.emplace(encoding::to_hex(id), mark.high);
  }
  Status saved;
  async_runtime::run_blocking([&] { saved = store_->save(floors); });
  if (!saved)
    log::warn(control_seal::kLogTarget, {{"error", saved.error().display()}},
              "could not save the control-seal floors; they hold in memory until the next write succeeds");
}

}  // namespace pn::control
