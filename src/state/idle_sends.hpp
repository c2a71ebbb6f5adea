#pragma once
// At quit, the sends the page opened and is not running go before the core
// closes: each holds its data endpoint on the core's runtime, which must not
// outlive it.

#include <memory>
#include <vector>

#include "state/core_state.hpp"
#include "state/send_session.hpp"

namespace pn::desktop {

inline void release_idle_sends(CoreState& state) {
  std::vector<std::shared_ptr<DesktopSendSession>> idle;  // released after "send lock"
  auto table = state.send.lock();
  for (auto it = table->begin(); it != table->end();) {
    if (it->second && it->second->running.load()) {
      ++it;
      continue;
    }
    idle.push_back(std::move(it->second));
    it = table->erase(it);
  }
}

}  // namespace pn::desktop
