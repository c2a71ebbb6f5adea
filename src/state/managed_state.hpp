#pragma once
// The shell's managed-state table: at most one instance of each type, found
// by the type's identity. Start-up registers CoreState before the first
// command arrives; nothing removes an entry, so a reference taken from the
// table stays valid for the life of the table.

#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace pn::desktop {

class ManagedState {
 public:
  // False when an instance of that type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return table_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered instance, or nullptr.
  template <class T>
  T* find() const {
    std::shared_lock lock(mutex_);
    auto it = table_.find(std::type_index(typeid(T)));
    return it == table_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> table_;
};

}  // namespace pn::desktop
