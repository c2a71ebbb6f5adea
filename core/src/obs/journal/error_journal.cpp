/*
 * Writes, reads and limits the entries of the error journal, one JSON object per line. Writing and
 * reading share the record description below. trim_state bounds the state stored in an entry, and
 * SuppressionSlot decides whether an entry is written at all and how many were held back before
 * it.
 */
#include "obs/journal/error_journal.hpp"

#include <fstream>
#include <iterator>
#include <limits>

#include "domain/record/record.hpp"
#include "domain/record/text.hpp"
#include "obs/journal/json_text.hpp"
#include "obs/journal/ring/text.hpp"

template <>
struct pn::record::Describe<pn::obs::journal::Entry> {
  using Entry = pn::obs::journal::Entry;
  static constexpr auto record = make_record<Entry>(
      "Entry", required("ts", &Entry::ts), required("lvl", &Entry::lvl), required("action", &Entry::action),
      required("reason", &Entry::reason), defaulted("ctx", &Entry::ctx), defaulted("sup", &Entry::sup),
      optional_omitted("code", &Entry::code), optional_omitted("state", &Entry::state));
};

namespace pn::obs::journal {

std::string entry_line(const Entry& e) {
  Entry out = e;
  out.code.reset();  // read from older lines, never written
  return record::write(out) + '\n';
}

std::optional<Entry> parse_entry_line(std::string_view line) {
  auto e = record::read<Entry>(line);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::vector<Entry> read_error_entries(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked over the whole text, so one invalid byte anywhere gives an empty result rather than a
  // partial one.
  if (in.bad() || !record::valid_utf8(text)) return {};
  std::vector<Entry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is still tried; `end + 1` then passes the size and ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that does not parse is skipped, so a half-written one costs itself and not its
    // neighbours.
    if (auto e = parse_entry_line(line)) entries.push_back(std::move(*e));
    start = end + 1;
  }
  return entries;
}

std::filesystem::path rotated_error_journal_path(const std::filesystem::path& journal) {
  std::filesystem::path out = journal;
  out.replace_filename(journal.filename().string() + ".1");
  return out;
}

nlohmann::json trim_state(nlohmann::json state) {
  if (compact(state).size() <= kStateMaxBytes) return state;
  if (!state.is_object()) return "state too large";
  // Added before anything is erased, so that the marker's own bytes count towards the limit.
  state["trim"] = true;
  while (state.size() >= 2) {
    // The object iterates in key order, so begin() is the smallest key. With "a", "b" and "trim",
    // "a" goes first, then "b"; the marker is stepped over, and size >= 2 guarantees a key after
    // it.
    auto victim = state.begin();
    if (victim.key() == "trim") ++victim;
    state.erase(victim);
    if (compact(state).size() <= kStateMaxBytes) return state;
  }
  return "state too large";
}

std::optional<std::uint32_t> SuppressionSlot::admit(std::string_view key, std::int64_t now_ms) {
  if (last_ms_) {
    // A clock that steps back counts as no time passed, which keeps the window closed.
    const std::int64_t elapsed = now_ms > *last_ms_ ? now_ms - *last_ms_ : 0;
    // The comparison is with the last written entry. If A is written at 1000, A at 1200 is held
    // back (200 < 5000), and B at 1300 is written (300 >= 250) with sup 1. Held-back calls do not
    // move last_ms_, so a steady repeat still gets through after 5 s.
    const std::int64_t window = key == last_key_ ? kSuppressSameMs : kSuppressOtherMs;
    if (elapsed < window) {
      // Stops at the maximum instead of wrapping to 0.
      if (suppressed_ != std::numeric_limits<std::uint32_t>::max()) ++suppressed_;
      return std::nullopt;
    }
  }
  last_key_.assign(key);
  last_ms_ = now_ms;
  const std::uint32_t sup = suppressed_;
  suppressed_ = 0;
  return sup;
}

}  // namespace pn::obs::journal
