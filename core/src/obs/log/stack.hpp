#pragma once
// The logging stacks behind the pn::log facade.
//
// init_logging() is the desktop program's first call: text output to
// standard output in the full line format behind the PN_LOG level filter,
// the journal layer for every "pn" target, then the panic hook.
// ensure_init() installs the core's fallback (standard error for "pn::"
// and "pellun_desktop_lib::" targets, plus the journal layer) when nothing
// else was installed.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "obs/journal/journal.hpp"
#include "obs/log/filter.hpp"
#include "obs/log/log.hpp"

namespace pn::obs::log {

// "2025-06-15T14:13:20.123456Z  INFO pn::svc::nearby: message k=v", UTC,
// no colours, no thread or source location.
std::unique_ptr<spdlog::formatter> full_line_formatter();

// Text output: one spdlog logger per target, named after it, with the
// target's level from the filter, all writing to one sink.
class TextOutputLayer {
 public:
  TextOutputLayer(std::shared_ptr<spdlog::sinks::sink> sink, LevelFilter filter);
  void on_event(const pn::log::Event& e);
  const LevelFilter& filter() const { return filter_; }

 private:
  std::shared_ptr<spdlog::logger> logger_for(std::string_view target);
  std::shared_ptr<spdlog::sinks::sink> sink_;
  LevelFilter filter_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

// Text output, then the journal layer.
class StandardStack final : public pn::log::Sink {
 public:
  StandardStack(std::shared_ptr<spdlog::sinks::sink> sink, LevelFilter filter, journal::Journals& journals);
  void on_event(const pn::log::Event& e) override;

 private:
  TextOutputLayer text_;
  journal::Journals& journals_;
};

// "[pellun]  INFO pn::x message k=v" on standard error for "pn::" and
// "pellun_desktop_lib::" targets, then the journal layer.
class FallbackStack final : public pn::log::Sink {
 public:
  explicit FallbackStack(journal::Journals& journals) : journals_(journals) {}
  void on_event(const pn::log::Event& e) override;
  static std::string render(const pn::log::Event& e);

 private:
  journal::Journals& journals_;
};

void init_logging();
void ensure_init();

}  // namespace pn::obs::log
