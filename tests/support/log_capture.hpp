#pragma once
// Captures log events for assertions. The test binary's logging stack is a
// recording one (installed before main), which otherwise behaves like the
// core's fallback: "pn::" events on standard error and into the journals.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obs/log/log.hpp"

namespace pn::test {

struct CapturedEvent {
  pn::log::Level level;
  std::string target;
  std::string message;
  pn::log::Fields fields;

  // The value of a field, or nothing.
  std::optional<std::string> field(std::string_view name) const;
};

// Records every event logged, on any thread, while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace pn::test
