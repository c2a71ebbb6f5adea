#include "obs/log/filter.hpp"

#include <cstdlib>

#include "domain/record/text.hpp"

namespace pn::obs::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<LevelLimit> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LevelLimit> kNames[] = {
      {"off", LevelLimit::Off},   {"error", LevelLimit::Error}, {"warn", LevelLimit::Warn},
      {"info", LevelLimit::Info}, {"debug", LevelLimit::Debug}, {"trace", LevelLimit::Trace}};
  for (const auto& [name, limit] : kNames)
    if (iequals(s, name)) return limit;
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<LevelLimit>(s[0] - '0');
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<LevelFilter::Directive> parse_directive(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto l = parse_level(piece)) return LevelFilter::Directive{"", *l};
    if (valid_target(piece)) return LevelFilter::Directive{std::string(piece), LevelLimit::Trace};
    return std::nullopt;
  }
  const std::string_view target = piece.substr(0, eq);
  const auto level = parse_level(piece.substr(eq + 1));
  if (!valid_target(target) || !level) return std::nullopt;
  return LevelFilter::Directive{std::string(target), *level};
}

LevelLimit limit_of(pn::log::Level level) {
  switch (level) {
    case pn::log::Level::Trace: return LevelLimit::Trace;
    case pn::log::Level::Debug: return LevelLimit::Debug;
    case pn::log::Level::Info: return LevelLimit::Info;
    case pn::log::Level::Warn: return LevelLimit::Warn;
    case pn::log::Level::Error: return LevelLimit::Error;
  }
  return LevelLimit::Error;
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      f.directives_.push_back(std::move(*d));
    }
    start = end + 1;
  }
  return f;
}

LevelFilter LevelFilter::defaults() { return *parse(kDefaultLogFilter); }

LevelFilter LevelFilter::from_env(std::string_view var) {
  const char* value = std::getenv(std::string(var).c_str());
  if (value == nullptr) return defaults();
  const std::string_view text(value);
  if (!record::valid_utf8(text)) return defaults();
  if (auto f = parse(text)) return std::move(*f);
  return defaults();
}

LevelLimit LevelFilter::limit_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->limit : LevelLimit::Off;
}

bool LevelFilter::enabled(std::string_view target, pn::log::Level level) const {
  const LevelLimit limit = limit_for(target);
  return limit != LevelLimit::Off && static_cast<int>(limit_of(level)) <= static_cast<int>(limit);
}

}  // namespace pn::obs::log
