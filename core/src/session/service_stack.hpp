#pragma once
// The session's services in the order the open started them. Each is
// started when it is pushed, after everything it uses; the close stops
// them newest first, so a service is stopped while what it uses still runs.

#include <functional>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"

namespace pn::session {

class ServiceStack {
 public:
  ServiceStack() = default;
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;
  // Stops what is still started.
  ~ServiceStack() { stop_all(); }

  // Runs `start` now and keeps `stop` for the close; either may be empty.
  void push(std::string name, const std::function<void()>& start, std::function<void()> stop);
  // Stops every service newest first, each once; the names in the order
  // they were stopped. A later call stops only what was pushed since.
  // Refused (the process ends) on a runtime thread while any is left.
  std::vector<std::string> stop_all();
  std::vector<std::string> started();

 private:
  struct Entry {
    std::string name;
    std::function<void()> stop;
  };
  Mutex<std::vector<Entry>> entries_{"service stack lock"};
};

}  // namespace pn::session
