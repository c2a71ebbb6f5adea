#pragma once
// The journal commands' work over a set of journals: the process's for the
// commands, a test's own otherwise.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "obs/journal/journal.hpp"

namespace pn::desktop::commands {

// Crash reports received from the page, staying at its maximum once reached.
class CrashCounter {
 public:
  // The count before this report.
  std::uint32_t next();

 private:
  std::atomic<std::uint32_t> count_{0};
};

inline constexpr std::uint32_t kCrashReportsUnthrottled = 8;

// Newest first, at most `limit` items, the previous rotation read when the
// current file holds fewer.
nlohmann::ordered_json read_journal_items(obs::journal::Journals& journals, std::uint32_t limit);

// The page's warning, error or crash report as "pn::client::{tag}".
void append_client_entry(obs::journal::Journals& journals, CrashCounter& crashes, std::string_view level,
                         std::string_view tag, std::string_view message);

// The first of "off", "error", "warn", "info", "debug" that matches, ASCII
// case ignored; nothing for any other text.
std::optional<obs::journal::JournalLevel> parse_journal_level(std::string_view level);

}  // namespace pn::desktop::commands
