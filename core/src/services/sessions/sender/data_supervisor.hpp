#pragma once
// The sender's data supervisor, as far as others reach into it: a pending
// upgrade hint, the rung of the data ladder the transfer loop should try
// again (0 = the first, most preferred rung). The LAN candidate watcher sets
// it when a LAN path is back; the transfer loop takes it at its next check.

#include <cstddef>
#include <optional>

#include "domain/named_mutex.hpp"

namespace pn::sessions {

class DataSupervisor {
 public:
  void set_upgrade_hint(std::size_t rung);
  // The pending hint, leaving none.
  std::optional<std::size_t> take_upgrade_hint();

 private:
  struct State {
    std::optional<std::size_t> upgrade_hint;
  };
  Mutex<State> state_{"supervisor state lock"};
};

}  // namespace pn::sessions
