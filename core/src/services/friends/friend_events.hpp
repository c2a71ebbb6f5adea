#pragma once
// The friend listener the desktop registers, behind "friend event listener
// lock"; the lock is held only to copy the listener, which runs after
// (the presence event aside).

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
  // The presence event is the one delivered with the lock held, so two
  // reports of one account reach the page in the order they were applied.
  void notify_holding(FriendEvent event) {
    auto slot = slot_.lock();
    std::shared_ptr<FriendEventListener> l = *slot;
    if (l) l->on_event(std::move(event));
  }

 private:
  Mutex<std::shared_ptr<FriendEventListener>> slot_{"friend event listener lock"};
};

}  // namespace pn
