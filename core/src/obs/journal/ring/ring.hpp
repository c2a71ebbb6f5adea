#pragma once
// The recent-events ring: the newest journal records in memory, bounded by
// count and by accounted bytes. Every error-journal entry takes its context
// lines from here.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"
#include "obs/journal/ring/record.hpp"

namespace pn::obs::journal {

inline constexpr std::size_t kRingMaxRecords = 500;
inline constexpr std::size_t kRingMaxBytes = 480 * 1024;
inline constexpr std::size_t kRingRecordOverhead = 168;
inline constexpr std::size_t kContextLines = 40;
inline constexpr std::size_t kContextLineMaxChars = 800;

// What a record counts against the byte bound.
std::size_t accounted_size(const JournalRecord& r);

// "{ts} {level:>5} {target} {message}{fields}", cut at 800 characters.
std::string render_context_line(const JournalRecord& r);

class JournalRing {
 public:
  void push(JournalRecord record);
  std::size_t size();
  std::size_t accounted_bytes();
  // The newest 40 records at most, rendered, oldest first.
  std::vector<std::string> context_lines();

 private:
  struct State {
    std::deque<JournalRecord> records;
    std::size_t bytes = 0;
  };
  Mutex<State> state_{"journal ring lock"};
};

}  // namespace pn::obs::journal
