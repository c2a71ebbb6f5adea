#pragma once
// What waits for a dialled BLE link, keyed by the device's handle: at most
// eight entries, a newer one for a known handle replaces the older.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"

namespace pn::enroll {

inline constexpr std::size_t kPendingCap = 8;

template <class V>
class PendingTable {
 public:
  explicit PendingTable(const char* lock_name) : table_(lock_name) {}

  // `full` when eight other handles wait already; the entry replaced goes.
  Status insert(const std::string& key, V value, const PnError& full) {
    std::optional<V> replaced;
    {
      auto table = table_.lock();
      auto it = table->find(key);
      if (it == table->end()) {
        if (table->size() >= kPendingCap) return fail(full);
        table->emplace(key, std::move(value));
        return {};
      }
      replaced = std::exchange(it->second, std::move(value));
    }
    return {};
  }
  std::optional<V> take(const std::string& key) {
    auto table = table_.lock();
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    std::optional<V> out = std::move(it->second);
    table->erase(it);
    return out;
  }
  // The first entry that matches, taken out.
  std::optional<V> take_if(const std::function<bool(const V&)>& match) {
    auto table = table_.lock();
    for (auto it = table->begin(); it != table->end(); ++it)
      if (match(it->second)) {
        std::optional<V> out = std::move(it->second);
        table->erase(it);
        return out;
      }
    return std::nullopt;
  }
  void clear() {
    std::map<std::string, V> gone;
    std::swap(gone, *table_.lock());
  }
  std::size_t size() { return table_.lock()->size(); }

 private:
  Mutex<std::map<std::string, V>> table_;
};

}  // namespace pn::enroll
