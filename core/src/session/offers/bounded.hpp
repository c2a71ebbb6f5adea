#pragma once
// The offer registries' bounded containers: at most `cap` keys, the oldest
// dropped first; a key already present keeps its place when its value is
// replaced.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace pn::offers {

template <class V>
struct Bounded {
  explicit Bounded(std::size_t cap) : cap(cap) {}
  // True when the key is new.
  bool insert(const std::string& key, V value) {
    if (auto it = map.find(key); it != map.end()) {
      it->second = std::move(value);
      return false;
    }
    while (map.size() >= cap && !order.empty()) {
      map.erase(order.front());
      order.pop_front();
    }
    order.push_back(key);
    map.emplace(key, std::move(value));
    return true;
  }
  bool erase(const std::string& key) {
    if (map.erase(key) == 0) return false;
    std::erase(order, key);
    return true;
  }
  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(map, pred);
    std::erase_if(order, [&](const std::string& k) { return !map.contains(k); });
  }
  const V* find(const std::string& key) const {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }
  V* find(const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }
  bool contains(const std::string& key) const { return map.contains(key); }
  std::size_t size() const { return map.size(); }
  void clear() {
    map.clear();
    order.clear();
  }

  std::size_t cap;
  std::map<std::string, V> map;
  std::deque<std::string> order;
};

// Keys alone; insert reports whether the key was new.
struct BoundedSet {
  explicit BoundedSet(std::size_t cap) : keys(cap) {}
  bool insert(const std::string& key) {
    if (keys.contains(key)) return false;
    return keys.insert(key, true);
  }
  bool contains(const std::string& key) const { return keys.contains(key); }
  bool erase(const std::string& key) { return keys.erase(key); }
  std::size_t size() const { return keys.size(); }
  Bounded<bool> keys;
};

}  // namespace pn::offers
