#include "obs/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace pn::log {
namespace {

// The core's own stack for processes where no host installed one: events of
// "pn::" targets go to standard error.
class FallbackPrinter final : public Sink {
 public:
  void on_event(const Event& e) override {
    if (!e.target.starts_with("pn::")) return;
    static constexpr std::string_view kUpper[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    const std::string line = fmt::format("[pellun] {} {} {}{}\n", kUpper[static_cast<int>(e.level)], e.target,
                                         e.message, render_fields(e.fields));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::mutex g_install_mutex;
std::shared_ptr<Sink> g_sink;           // written once, under the mutex
std::atomic<Sink*> g_sink_ptr{nullptr};  // read lock-free on every event

}  // namespace

std::string_view level_text(Level level) {
  static constexpr std::string_view kText[] = {"trace", "debug", "info", "warn", "error"};
  return kText[static_cast<int>(level)];
}

bool install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_install_mutex);
  if (g_sink) return false;
  g_sink = std::move(sink);
  g_sink_ptr.store(g_sink.get(), std::memory_order_release);
  return true;
}

Sink& current() {
  if (Sink* s = g_sink_ptr.load(std::memory_order_acquire)) return *s;
  install(std::make_shared<FallbackPrinter>());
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
