#pragma once
// The one record both journals are fed with, and the journal level that
// decides which records reach the files.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pn::obs::journal {

// One of "trace", "debug", "info", "warn", "error", "crash"; target, message
// and fields are scrubbed; ts in Unix milliseconds.
struct JournalRecord {
  std::string level;
  std::string target;
  std::string message;
  std::string fields;
  std::uint64_t ts = 0;

  bool operator==(const JournalRecord&) const = default;
};

// Scrubs target, message and fields and stamps the time (negative: 0).
JournalRecord make_record(std::string_view level, std::string_view target, std::string_view message,
                          std::string_view fields, std::int64_t unix_ms);

enum class JournalLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

// "off", "error", "warn", "info", "debug".
std::string_view journal_level_name(JournalLevel level);
std::optional<JournalLevel> journal_level_from_name(std::string_view name);

// "error"/"crash" 1, "warn" 2, "info" 3, "trace" 5, anything else 4.
int level_severity(std::string_view level);

// Whether a record of this level may enter a journal file under `current`.
inline bool level_passes(std::string_view level, JournalLevel current) {
  return level_severity(level) <= static_cast<int>(current);
}

// The process's journal level: one byte, relaxed, "warn" at start.
class JournalLevelCell {
 public:
  JournalLevel get() const { return static_cast<JournalLevel>(value_.load(std::memory_order_relaxed)); }
  void set(JournalLevel level) { value_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

 private:
  std::atomic<std::uint8_t> value_{static_cast<std::uint8_t>(JournalLevel::Warn)};
};

}  // namespace pn::obs::journal
