#include "session/service_stack.hpp"

#include "domain/panic.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::session {

void ServiceStack::push(std::string name, const std::function<void()>& start, std::function<void()> stop) {
  if (start) start();
  entries_.lock()->push_back(Entry{std::move(name), std::move(stop)});
}

std::vector<std::string> ServiceStack::stop_all() {
  std::vector<std::string> stopped;
  for (;;) {
    Entry e;
    {
      // Taken one at a time, the lock released before the stop: a stop may
      // ask the session for something that takes this lock's neighbours.
      auto entries = entries_.lock();
      if (entries->empty()) break;
      // A stop may wait for its tasks and for the runtime they run on.
      if (async_runtime::detail::in_runtime_context())
        panic("the session's services are stopped on a plain thread, never on a runtime thread");
      e = std::move(entries->back());
      entries->pop_back();
    }
    if (e.stop) e.stop();
    stopped.push_back(std::move(e.name));
  }
  return stopped;
}

std::vector<std::string> ServiceStack::started() {
  std::vector<std::string> names;
  for (const auto& e : *entries_.lock()) names.push_back(e.name);
  return names;
}

}  // namespace pn::session
