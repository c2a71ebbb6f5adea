#include "obs/journal/ring/record.hpp"

#include "obs/journal/ring/scrub.hpp"

namespace pn::obs::journal {

JournalRecord make_record(std::string_view level, std::string_view target, std::string_view message,
                          std::string_view fields, std::int64_t unix_ms) {
  return JournalRecord{std::string(level), scrub_text(target), scrub_text(message), scrub_text(fields),
                       unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms)};
}

std::string_view journal_level_name(JournalLevel level) {
  switch (level) {
    case JournalLevel::Off: return "off";
    case JournalLevel::Error: return "error";
    case JournalLevel::Warn: return "warn";
    case JournalLevel::Info: return "info";
    case JournalLevel::Debug: return "debug";
  }
  return "off";
}

std::optional<JournalLevel> journal_level_from_name(std::string_view name) {
  for (auto l : {JournalLevel::Off, JournalLevel::Error, JournalLevel::Warn, JournalLevel::Info, JournalLevel::Debug})
    if (journal_level_name(l) == name) return l;
  return std::nullopt;
}

int level_severity(std::string_view level) {
  if (level == "error" || level == "crash") return 1;
  if (level == "warn") return 2;
  if (level == "info") return 3;
  if (level == "trace") return 5;
  return 4;
}

}  // namespace pn::obs::journal
