#include "commands/offload.hpp"

namespace pn::desktop {

std::size_t offload_stack_size() {
  static const std::size_t size = default_thread_stack_size();
  return size;
}

}  // namespace pn::desktop
