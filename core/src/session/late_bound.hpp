#pragma once
// A service built after one that calls it (the two need each other, or the
// callee needs what is built after the caller): the caller takes this slot
// at its construction and the open points it at the service once that is
// built. Until then, and once the service is gone, `get()` gives nothing,
// so the caller does what it does without that service.

#include <memory>
#include <string_view>

#include "domain/named_mutex.hpp"

namespace pn::session {

template <class T>
class LateBound {
 public:
  explicit LateBound(std::string_view lock_name) : slot_(lock_name) {}
  LateBound(const LateBound&) = delete;
  LateBound& operator=(const LateBound&) = delete;

  void attach(const std::shared_ptr<T>& service) { *slot_.lock() = service; }
  std::shared_ptr<T> get() { return slot_.lock()->lock(); }

 private:
  Mutex<std::weak_ptr<T>> slot_;
};

}  // namespace pn::session
