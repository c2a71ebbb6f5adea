#pragma once
// The panic hook: a panic is journalled (ring, trace queue and an error
// entry written on the panicking thread) before the earlier hook runs and
// the process ends.

#include <source_location>
#include <string>
#include <string_view>

#include "obs/journal/journal.hpp"

namespace pn::obs::journal::crash {

// payload " @ " file:line:column
std::string panic_message(std::string_view payload, const std::source_location& where);

// What the hook does to the journals.
void journal_panic(Journals& journals, std::string_view payload, const std::source_location& where);

// Chains the journal's hook before the installed one; at most once per process.
void install_panic_hook();

}  // namespace pn::obs::journal::crash
