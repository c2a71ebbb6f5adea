#include "obs/log/stack.hpp"

#include <cstdio>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "obs/journal/crash/crash.hpp"
#include "obs/journal/journal_layer.hpp"

namespace pn::obs::log {
namespace {

// The level as the full format shows it: upper case, right-aligned in five.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    const auto i = static_cast<std::size_t>(msg.level);
    const std::string_view t = i < std::size(kText) ? kText[i] : "ERROR";
    dest.append(t.data(), t.data() + t.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

spdlog::level::level_enum spdlog_level(pn::log::Level level) {
  switch (level) {
    case pn::log::Level::Trace: return spdlog::level::trace;
    case pn::log::Level::Debug: return spdlog::level::debug;
    case pn::log::Level::Info: return spdlog::level::info;
    case pn::log::Level::Warn: return spdlog::level::warn;
    case pn::log::Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

spdlog::level::level_enum spdlog_level(LevelLimit limit) {
  switch (limit) {
    case LevelLimit::Off: return spdlog::level::off;
    case LevelLimit::Error: return spdlog::level::err;
    case LevelLimit::Warn: return spdlog::level::warn;
    case LevelLimit::Info: return spdlog::level::info;
    case LevelLimit::Debug: return spdlog::level::debug;
    case LevelLimit::Trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

}  // namespace

std::unique_ptr<spdlog::formatter> full_line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
  f->add_flag<UpperLevelFlag>('*');
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  return f;
}

TextOutputLayer::TextOutputLayer(std::shared_ptr<spdlog::sinks::sink> sink, LevelFilter filter)
    : sink_(std::move(sink)), filter_(std::move(filter)) {
  sink_->set_formatter(full_line_formatter());
  sink_->set_level(spdlog::level::trace);
}

std::shared_ptr<spdlog::logger> TextOutputLayer::logger_for(std::string_view target) {
  std::lock_guard lock(mutex_);
  auto it = loggers_.find(target);
  if (it == loggers_.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink_);
    logger->set_level(spdlog_level(filter_.limit_for(target)));
    logger->flush_on(spdlog::level::trace);
    it = loggers_.emplace(std::string(target), std::move(logger)).first;
  }
  return it->second;
}

void TextOutputLayer::on_event(const pn::log::Event& e) {
  auto logger = logger_for(e.target);
  const auto level = spdlog_level(e.level);
  if (!logger->should_log(level)) return;
  const std::string text = std::string(e.message) + pn::log::render_fields(e.fields);
  logger->log(level, spdlog::string_view_t(text.data(), text.size()));
}

StandardStack::StandardStack(std::shared_ptr<spdlog::sinks::sink> sink, LevelFilter filter,
                             journal::Journals& journals)
    : text_(std::move(sink), std::move(filter)), journals_(journals) {}

void StandardStack::on_event(const pn::log::Event& e) {
  text_.on_event(e);
  journal::journal_layer_on_event(journals_, e);
}

std::string FallbackStack::render(const pn::log::Event& e) {
  static constexpr std::string_view kUpper[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  return fmt::format("[pellun] {} {} {}{}\n", kUpper[static_cast<int>(e.level)], e.target, e.message,
                     pn::log::render_fields(e.fields));
}

void FallbackStack::on_event(const pn::log::Event& e) {
  // The desktop side's lines too: a program without the full stack (the
  // headless host) still shows its clipboard and shell diagnostics.
  if (e.target.starts_with("pn::") || e.target.starts_with("pellun_desktop_lib::")) {
    const std::string line = render(e);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  journal::journal_layer_on_event(journals_, e);
}

void init_logging() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  pn::log::install(std::make_shared<StandardStack>(std::move(sink), LevelFilter::from_env(),
                                                   journal::process_journals()));
  journal::crash::install_panic_hook();
}

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { pn::log::install(std::make_shared<FallbackStack>(journal::process_journals())); });
}

}  // namespace pn::obs::log
