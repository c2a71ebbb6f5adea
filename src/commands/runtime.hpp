#pragma once
// The shell's async runtime: one for the whole application, created on first
// use and kept until the process ends. Command tasks and the radio actor run
// on it; it is not the core's runtime.

#include <memory>

#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::desktop {

SafeRuntime& shell_runtime();

}  // namespace pn::desktop
