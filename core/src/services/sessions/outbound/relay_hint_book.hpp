#pragma once
// Per peer, whether the last ladder run found a signalling-relay route open
// that it did not take. Bounded: the oldest entry goes first.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "domain/named_mutex.hpp"

namespace pn::outbound {

class RelayHintBook {
 public:
  static constexpr std::size_t kCapacity = 64;

  void forget(const std::string& peer);
  // An existing entry only takes the new flag and keeps its place.
  void remember(const std::string& peer, bool relay_open);
  std::optional<bool> hint(const std::string& peer) const;
  std::size_t size() const;

 private:
  struct Book {
    std::map<std::string, bool, std::less<>> entries;
    std::deque<std::string> order;
  };
  mutable Mutex<Book> book_{"relay hint book lock"};
};

}  // namespace pn::outbound
