#pragma once
// The error journal's pieces: its line (`Entry`), suppression slots, state
// trimming, rotation and reading. Journals (journal.hpp) puts them together.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pn::obs::journal {

inline constexpr std::string_view kErrorJournalFile = "error-journal.jsonl";
inline constexpr std::uintmax_t kJournalRotateBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kStateMaxBytes = 1024;
inline constexpr std::int64_t kSuppressOtherMs = 250;
inline constexpr std::int64_t kSuppressSameMs = 5000;
inline constexpr std::size_t kSuppressionSlots = 3;

// One line of the error journal.
struct Entry {
  std::uint64_t ts = 0;
  std::string lvl;
  std::string action;
  std::string reason;
  std::vector<std::string> ctx;
  std::uint32_t sup = 0;
  std::optional<std::uint16_t> code;
  std::optional<nlohmann::json> state;  // objects keep their keys in byte order

  bool operator==(const Entry&) const = default;
};

// The compact line with its line feed: "ts", "lvl", "action", "reason",
// "ctx", "sup", then "state" when there is one; "code" is never written.
std::string entry_line(const Entry& e);

// One line read back; nothing when it does not read as an entry.
std::optional<Entry> parse_entry_line(std::string_view line);

// Every readable entry of a file, in file order; none when the file cannot
// be read or is not valid UTF-8.
std::vector<Entry> read_error_entries(const std::filesystem::path& path);

// The older generation: the same path with ".1" after the file name.
std::filesystem::path rotated_error_journal_path(const std::filesystem::path& journal);

// A state whose compact text exceeds 1024 bytes loses its smallest keys
// (marked "trim": true), or becomes "state too large".
nlohmann::json trim_state(nlohmann::json state);

// Per-producer suppression: at most one entry per 250 ms, the same text at
// most once per 5 s. Windows run on monotonic time, so a wall-clock step
// cannot silence a slot.
class SuppressionSlot {
 public:
  // The entry's "sup" when it is to be written; nothing when suppressed.
  std::optional<std::uint32_t> admit(std::string_view key, std::int64_t now_ms);

 private:
  std::string last_key_;
  std::optional<std::int64_t> last_ms_;
  std::uint32_t suppressed_ = 0;
};

}  // namespace pn::obs::journal
