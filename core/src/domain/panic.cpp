/*
 * Ends the process with a report, whether code calls panic() directly or the runtime reaches
 * std::terminate. Both routes meet in panic(), which runs the installed hook and then aborts. The
 * hook is shared state, read and replaced under one mutex.
 */
#include "domain/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace pn {
namespace {

void default_hook(std::string_view payload, const std::source_location& where) {
  std::fprintf(stderr, "panicked at %s:\n%.*s\n", format_location(where).c_str(), static_cast<int>(payload.size()),
               payload.data());
  std::fflush(stderr);
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so a panic during another file's static initialization still finds a hook.
// Callers hold hook_mutex().
PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

// An exception nobody caught is a panic too; its text is the payload when it has one.
[[noreturn]] void on_terminate() {
  // Stays in place for exceptions of other types and for a terminate with no exception at all.
  std::string payload = "panic payload is not a string";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      payload = e.what();
    } catch (const std::string& s) {
      payload = s;
    } catch (const char* s) {
      payload = s;
    } catch (...) {
    }
  }
  panic(payload, std::source_location::current());
}

const bool kTerminateInstalled = [] {
  std::set_terminate(on_terminate);
  return true;
}();

}  // namespace

std::string format_location(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

void panic(std::string_view payload, std::source_location where) {
  (void)kTerminateInstalled;
  // A panic inside the hook must not recurse.
  static std::atomic<bool> panicking{false};
  // The first panic sees false and runs the hook; a nested one, or one on another thread, sees
  // true and prints directly.
  if (!panicking.exchange(true)) {
    PanicHook hook;
    {
      // Copied out so the lock is free while the hook runs; a hook that calls set_panic_hook would
      // otherwise deadlock.
      std::lock_guard lock(hook_mutex());
      hook = hook_slot();
    }
    if (hook) hook(payload, where);
  } else {
    default_hook(payload, where);
  }
  std::abort();
}

}  // namespace pn
