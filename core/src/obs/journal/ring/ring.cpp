#include "obs/journal/ring/ring.hpp"

#include <fmt/format.h>

#include "obs/journal/ring/text.hpp"

namespace pn::obs::journal {

std::size_t accounted_size(const JournalRecord& r) {
  return kRingRecordOverhead + r.target.size() + r.message.size() + r.fields.size();
}

std::string render_context_line(const JournalRecord& r) {
  const std::string line = fmt::format("{} {:>5} {} {}{}", r.ts, r.level, r.target, r.message, r.fields);
  return cut_chars(line, kContextLineMaxChars, true);
}

void JournalRing::push(JournalRecord record) {
  auto s = state_.lock();
  s->bytes += accounted_size(record);
  s->records.push_back(std::move(record));
  while (s->records.size() > kRingMaxRecords || s->bytes > kRingMaxBytes) {
    const std::size_t size = accounted_size(s->records.front());
    s->bytes = size > s->bytes ? 0 : s->bytes - size;
    s->records.pop_front();
  }
}

std::size_t JournalRing::size() { return state_.lock()->records.size(); }

std::size_t JournalRing::accounted_bytes() { return state_.lock()->bytes; }

std::vector<std::string> JournalRing::context_lines() {
  auto s = state_.lock();
  const std::size_t n = std::min(s->records.size(), kContextLines);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = s->records.size() - n; i < s->records.size(); ++i)
    lines.push_back(render_context_line(s->records[i]));
  return lines;
}

}  // namespace pn::obs::journal
