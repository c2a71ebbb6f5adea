#include "domain/sm/state_table.hpp"

#include <fmt/format.h>

#include "obs/journal/ring/text.hpp"
#include "obs/log/log.hpp"

namespace pn::sm {

std::string session_text(NoSession) { return {}; }
std::string session_text(const std::string& s) { return s; }
std::string session_text(std::uint64_t s) { return std::to_string(s); }

std::int64_t held_between(std::int64_t since_ms, std::int64_t now_ms) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now_ms, since_ms, &out))
    return since_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

void log_transition_line(std::string_view table, std::string_view id, std::string_view role,
                         std::string_view session, std::string_view from, std::string_view to, std::int64_t held_ms,
                         std::string_view cause) {
  pn::log::debug(kTarget,
                 {{"sm", std::string(table)},
                  {"id", obs::journal::cut_chars(id, 16, false)},
                  {"role", std::string(role)},
                  {"session", obs::journal::cut_chars(session, 12, false)},
                  {"from", std::string(from)},
                  {"to", std::string(to)},
                  {"held_ms", std::to_string(held_ms)},
                  {"cause", std::string(cause)}},
                 "{}", kTransitionMessage);
}

void log_unknown_row_line(std::string_view table, std::string_view id, std::string_view session,
                          std::string_view cause) {
  pn::log::debug(kTarget,
                 {{"sm", std::string(table)},
                  {"id", obs::journal::cut_chars(id, 16, false)},
                  {"session", obs::journal::cut_chars(session, 12, false)},
                  {"stale", "true"},
                  {"cause", std::string(cause)}},
                 "{}", kUnknownRowMessage);
}

}  // namespace pn::sm
