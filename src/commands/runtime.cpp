#include "commands/runtime.hpp"

#include "domain/panic.hpp"

namespace pn::desktop {

SafeRuntime& shell_runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static const std::shared_ptr<SafeRuntime>* rt = [] {
    auto built = SafeRuntime::build({.thread_name = "pn-shell", .blocking_thread_name = "pn-shell-block"});
    if (!built) panic(built.error().display());
    return new std::shared_ptr<SafeRuntime>(std::move(*built));
  }();
  return **rt;
}

}  // namespace pn::desktop
