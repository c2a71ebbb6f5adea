/*
 * Keeps a small map of flags per peer beside a queue of the peers in order of arrival, both
 * changed under one lock so that they list the same peers.
 */
#include "services/sessions/outbound/relay_hint_book.hpp"

#include <algorithm>

namespace pn::outbound {

void RelayHintBook::forget(const std::string& peer) {
  auto book = book_.lock();
  if (book->entries.erase(peer) == 0) return;
  // A name left in the queue would later evict the peer's newer entry too early.
  std::erase(book->order, peer);
}

void RelayHintBook::remember(const std::string& peer, bool relay_open) {
  auto book = book_.lock();
  if (auto it = book->entries.find(peer); it != book->entries.end()) {
    it->second = relay_open;
    return;
  }
  // Only a new peer gets here: with 64 entries held, the 65th pushes out the one that arrived
  // first, however recently its flag was updated.
  while (book->entries.size() >= kCapacity && !book->order.empty()) {
    book->entries.erase(book->order.front());
    book->order.pop_front();
  }
  book->order.push_back(peer);
  book->entries.emplace(peer, relay_open);
}

std::optional<bool> RelayHintBook::hint(const std::string& peer) const {
  auto book = book_.lock();
  auto it = book->entries.find(peer);
  if (it == book->entries.end()) return std::nullopt;
  return it->second;
}

std::size_t RelayHintBook::size() const { return book_.lock()->entries.size(); }

}  // namespace pn::outbound
