#pragma once
// The friend listener the desktop registers, behind "friend event listener
// lock"; the lock is held only to copy the listener, which runs after.

#include <memory>
#include <utility>

#include "domain/named_mutex.hpp"
#include "ports/friend_event_listener.hpp"

namespace pn {

class FriendEvents {
 public:
  void set_listener(std::shared_ptr<FriendEventListener> listener) { *slot_.lock() = std::move(listener); }
  void notify(FriendEvent event) {
    std::shared_ptr<FriendEventListener> l = *slot_.lock();
    if (l) l->on_event(std::move(event));
  }

 private:
  Mutex<std::shared_ptr<FriendEventListener>> slot_{"friend event listener lock"};
};

}  // namespace pn
