#include "obs/log/log.hpp"

#include <atomic>
#include <mutex>

#include "obs/log/stack.hpp"

namespace pn::log {
namespace {

// The installed stack is never destroyed: threads may still log while the
// process exits.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;  // written once, under the mutex
};
Installed& installed() {
  static Installed* slot = new Installed();
  return *slot;
}
std::atomic<Sink*> g_sink_ptr{nullptr};  // read lock-free on every event

}  // namespace

std::string_view level_text(Level level) {
  static constexpr std::string_view kText[] = {"trace", "debug", "info", "warn", "error"};
  return kText[static_cast<int>(level)];
}

bool install(std::shared_ptr<Sink> sink) {
  Installed& slot = installed();
  std::lock_guard lock(slot.mutex);
  if (slot.sink) return false;
  slot.sink = std::move(sink);
  g_sink_ptr.store(slot.sink.get(), std::memory_order_release);
  return true;
}

Sink& current() {
  if (Sink* s = g_sink_ptr.load(std::memory_order_acquire)) return *s;
  obs::log::ensure_init();
  return *g_sink_ptr.load(std::memory_order_acquire);
}

std::string render_fields(const Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  current().on_event(Event{level, target, message, fields});
}

}  // namespace pn::log
