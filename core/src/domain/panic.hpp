#pragma once
// The one fatal routine: a broken invariant ends the process here. Nothing
// unwinds; the installed hook (the journal's, once logging is set up) runs
// first, then the process aborts.

#include <functional>
#include <source_location>
#include <string_view>

namespace pn {

using PanicHook = std::function<void(std::string_view payload, const std::source_location& where)>;

[[noreturn]] void panic(std::string_view payload, std::source_location where = std::source_location::current());

// Replaces the hook and returns the one installed before, so a new hook can
// chain to it. The default hook prints the panic to standard error.
PanicHook set_panic_hook(PanicHook hook);

// "file:line:column" of a location.
std::string format_location(const std::source_location& where);

}  // namespace pn
