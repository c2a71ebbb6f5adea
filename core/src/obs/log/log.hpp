#pragma once
// Structured logging: an event has a level, a target ("pn::svc::presence"),
// a message and named fields. Call sites use the helpers below; the stack
// behind them (text output, journal layer) is installed once per process.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pn::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "trace", "debug", "info", "warn", "error".
std::string_view level_text(Level level);

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
};

// One installed logging stack: every event passes through it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide stack. Returns false, dropping `sink`, when a
// stack is installed already (the first one stays for the life of the process).
bool install(std::shared_ptr<Sink> sink);

// The stack in use; installs the core's fallback stack (obs::log::ensure_init) first when none is.
Sink& current();

// " name=value" for each field, in order.
std::string render_fields(const Fields& fields);

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

// Trace statements are not compiled in: debug is the most detailed level.
template <class... Args>
void trace(std::string_view, fmt::format_string<Args...>, Args&&...) {}

#define PN_LOG_LEVEL_FN(fn, lvl)                                                                      \
  template <class... Args>                                                                            \
  void fn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {                   \
    emit(lvl, target, fmt::format(f, std::forward<Args>(args)...));                                   \
  }                                                                                                   \
  template <class... Args>                                                                            \
  void fn(std::string_view target, const Fields& fields, fmt::format_string<Args...> f, Args&&... args) { \
    emit(lvl, target, fmt::format(f, std::forward<Args>(args)...), fields);                           \
  }

PN_LOG_LEVEL_FN(debug, Level::Debug)
PN_LOG_LEVEL_FN(info, Level::Info)
PN_LOG_LEVEL_FN(warn, Level::Warn)
PN_LOG_LEVEL_FN(error, Level::Error)

#undef PN_LOG_LEVEL_FN

}  // namespace pn::log
