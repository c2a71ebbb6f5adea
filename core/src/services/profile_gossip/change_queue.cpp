/*
 * Passes changed names from whichever thread queues them to the one blocked in recv. ChangeInbox
 * holds the current GossipSender, and the destruction of that sender ends the channel, so open and
 * close work by swapping or dropping the pointer.
 */
#include "services/profile_gossip/change_queue.hpp"

#include <utility>

namespace pn::profile_gossip {

bool GossipChannel::send(std::string name) {
  {
    std::lock_guard l(mutex);
    if (receiver_gone) return false;
    names.push_back(std::move(name));
  }
  changed.notify_all();
  return true;
}

std::optional<std::string> GossipChannel::recv() {
  std::unique_lock l(mutex);
  changed.wait(l, [&] { return !names.empty() || senders_gone; });
  if (names.empty()) return std::nullopt;
  auto n = std::move(names.front());
  names.pop_front();
  return n;
}

std::deque<std::string> GossipChannel::drain() {
  std::lock_guard l(mutex);
  return std::exchange(names, {});
}

void GossipChannel::close_receiver() {
  std::lock_guard l(mutex);
  receiver_gone = true;
}

GossipSender::~GossipSender() {
  {
    std::lock_guard l(ch_->mutex);
    ch_->senders_gone = true;
  }
  ch_->changed.notify_all();
}

void ChangeInbox::queue_change(std::string name) {
  auto sender = sender_.lock();
  if (*sender) (void)(*sender)->send(std::move(name));
}

std::shared_ptr<GossipChannel> ChangeInbox::open() {
  auto ch = std::make_shared<GossipChannel>();
  auto next = std::make_shared<GossipSender>(ch);
  // The old sender dies at the end of the function, after the temporary lock on sender_ is
  // released, so its destructor takes the channel's mutex without holding both.
  std::shared_ptr<GossipSender> before = std::exchange(*sender_.lock(), std::move(next));
  return ch;
}

void ChangeInbox::close() {
  std::shared_ptr<GossipSender> gone = std::move(*sender_.lock());
}

}  // namespace pn::profile_gossip
