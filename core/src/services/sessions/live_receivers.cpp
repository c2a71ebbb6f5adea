#include "services/sessions/live_receivers.hpp"

namespace pn::sessions {

namespace {
void drop_dead(std::vector<std::weak_ptr<LiveReceiver>>& list) {
  std::erase_if(list, [](const auto& w) { return w.expired(); });
}
}  // namespace

void ReceiverList::register_receiver(const std::shared_ptr<LiveReceiver>& receiver) {
  auto list = list_.lock();
  drop_dead(*list);
  list->push_back(receiver);
}

std::vector<std::shared_ptr<LiveReceiver>> ReceiverList::live_receivers() {
  std::vector<std::shared_ptr<LiveReceiver>> out;
  auto list = list_.lock();
  drop_dead(*list);
  for (const auto& w : *list)
    if (auto r = w.lock()) out.push_back(std::move(r));
  return out;
}

void end_live_receivers(const std::vector<std::string>& peer_device_ids, ReceiverList& receivers) {
  // The list's lock is released before any receiver's own lock is taken.
  for (auto& r : receivers.live_receivers()) r->stop_sessions_of(peer_device_ids);
}

}  // namespace pn::sessions
