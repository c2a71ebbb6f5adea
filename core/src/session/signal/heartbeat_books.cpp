/*
 * Keeps the heartbeat's memory between pings: ids already announced, the progress of sent batches
 * and the devices whose drops were logged lately. ReceiptBook maps items to batches and batches to
 * item states, and its methods lock items before batches; keep that order, as the reverse could
 * deadlock.
 */
#include "session/signal/heartbeat_books.hpp"

#include <algorithm>

namespace pn::heartbeat {

// With a cap of 2, inserting a, b and c evicts a, which then counts as new again. A repeated id
// does not move back in the order, and a cap of 0 means no limit.
bool SeenSet::insert(const std::string& id) {
  if (members_.contains(id)) return false;
  while (cap_ > 0 && order_.size() >= cap_) {
    members_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(id);
  members_.insert(id);
  return true;
}

void ReceiptBook::add_batch(const std::string& batch_id, const std::vector<std::string>& item_ids,
                            std::uint32_t expected) {
  auto items = items_.lock();
  auto batches = batches_.lock();
  for (const auto& id : item_ids) items->insert_or_assign(id, batch_id);
  // Adding a known batch again updates its expected count and keeps the states received so far.
  Batch& b = (*batches)[batch_id];
  b.expected = expected;
}

void ReceiptBook::remove_batch(const std::string& batch_id) {
  auto items = items_.lock();
  auto batches = batches_.lock();
  std::erase_if(*items, [&](const auto& e) { return e.second == batch_id; });
  batches->erase(batch_id);
}

bool ReceiptBook::has_batch(const std::string& batch_id) {
  auto items = items_.lock();
  auto batches = batches_.lock();
  return batches->contains(batch_id);
}

std::vector<ReceiptBook::Event> ReceiptBook::apply(const std::vector<std::pair<std::string, std::string>>& receipts) {
  std::vector<Event> events;
  auto items = items_.lock();
  auto batches = batches_.lock();
  std::vector<std::string> changed;
  for (const auto& [item, state] : receipts) {
    auto owner = items->find(item);
    if (owner == items->end()) continue;
    auto batch = batches->find(owner->second);
    if (batch == batches->end()) continue;
    // Any reported state counts as at least delivered, and a late "delivered" never lowers a
    // downloaded item.
    State& s = batch->second.items.try_emplace(item, State::Delivered).first->second;
    if (state == "downloaded") s = State::Downloaded;
    if (std::find(changed.begin(), changed.end(), owner->second) == changed.end()) changed.push_back(owner->second);
  }
  for (const auto& id : changed) {
    auto it = batches->find(id);
    if (it == batches->end()) continue;
    Batch& b = it->second;
    const bool complete = b.expected != 0 && b.items.size() >= b.expected &&
                          std::all_of(b.items.begin(), b.items.end(),
                                      [](const auto& e) { return e.second == State::Downloaded; });
    // Each event is sent once per batch. With expected = 1, a first receipt of "downloaded" yields
    // both events, delivered first.
    if (b.aggregate < State::Delivered) {
      b.aggregate = State::Delivered;
      events.push_back({id, "delivered"});
    }
    if (complete && b.aggregate < State::Downloaded) {
      b.aggregate = State::Downloaded;
      events.push_back({id, "downloaded"});
    }
    // A finished batch is forgotten with its items, so repeated receipts for them are ignored.
    if (b.aggregate == State::Downloaded) {
      batches->erase(it);
      std::erase_if(*items, [&](const auto& e) { return e.second == id; });
    }
  }
  return events;
}

bool DropLog::should_log(const std::string& device_id, std::int64_t now_ms) {
  auto m = logged_.lock();
  if (auto it = m->find(device_id); it != m->end()) {
    if (it->second > now_ms || now_ms - it->second < kQuietMs) return false;
  }
  // Expired entries are purged first, to make room under the cap.
  std::erase_if(*m, [&](const auto& e) { return e.second <= now_ms && now_ms - e.second >= kQuietMs; });
  if (m->size() < kCap) m->insert_or_assign(device_id, now_ms);
  return true;
}

}  // namespace pn::heartbeat
