#include "events/emitter.hpp"

#include <cstdio>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace pn::desktop::events {

namespace {

// Letters and digits in Unicode's sense: the Alphabetic property, or a
// numeric category (decimal digits, letter numbers such as Roman numerals,
// other numbers such as superscripts).
bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void report_failure(std::string_view name, std::string_view error) {
  const std::string line = fmt::format("[pellun] failed to emit event '{}': {}\n", name, error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool is_attention_event(std::string_view name) {
  for (auto e : ATTENTION_EVENTS)
    if (e == name) return true;
  return false;
}

std::expected<std::string_view, std::string> checked_event_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    const auto cp = text::next_code_point(name, i);
    const bool ok = cp && (is_alphanumeric(*cp) || *cp == '-' || *cp == '/' || *cp == ':' || *cp == '_');
    if (!ok)
      return std::unexpected(
          fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name));
  }
  return name;
}

std::expected<std::string, std::string> payload_text(const Json& payload) {
  try {
    return payload.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void show_main_window(AppHandle& app) { app.show_main_window(); }

void emit_event_text(AppHandle& app, std::string_view name, std::expected<std::string, std::string> payload) {
  // The window comes forward even when the emit then fails.
  if (is_attention_event(name)) show_main_window(app);
  if (auto checked = checked_event_name(name); !checked) return report_failure(name, checked.error());
  if (!payload) return report_failure(name, payload.error());
  if (auto sent = app.broadcast(name, *payload); !sent) report_failure(name, sent.error());
}

void emit_event(AppHandle& app, std::string_view name, const Json& payload) {
  emit_event_text(app, name, payload_text(payload));
}

void emit_event(AppHandle& app, std::string_view name) { emit_event_text(app, name, std::string("null")); }

}  // namespace pn::desktop::events
