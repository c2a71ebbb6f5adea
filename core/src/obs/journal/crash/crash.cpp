/*
 * Records a panic in the journals and then hands it to the hook that was installed before.
 * install_panic_hook sets this up once, and journal_panic does the recording.
 */
#include "obs/journal/crash/crash.hpp"

#include <memory>
#include <mutex>

#include "domain/panic.hpp"

namespace pn::obs::journal::crash {

std::string panic_message(std::string_view payload, const std::source_location& where) {
  return std::string(payload) + " @ " + pn::format_location(where);
}

void journal_panic(Journals& journals, std::string_view payload, const std::source_location& where) {
  const std::string message = panic_message(payload, where);
  // Submitted first, so the ring already holds the panic when append_error_entry gathers its
  // context lines. note_previous_run_crash later looks for the action "panic".
  journals.submit(journals.make_record("crash", "panic", message, ""));
  journals.append_error_entry("panic", message, "crash", 0, journals.clock().unix_now_ms());
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The new hook must exist before set_panic_hook can return the old one, so both share a holder
    // that is filled on return.
    auto previous = std::make_shared<PanicHook>();
    *previous = set_panic_hook([previous](std::string_view payload, const std::source_location& where) {
      journal_panic(process_journals(), payload, where);
      if (*previous) (*previous)(payload, where);
    });
  });
}

}  // namespace pn::obs::journal::crash
