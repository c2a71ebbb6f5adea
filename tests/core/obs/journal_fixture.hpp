/*
 * Gives a test class its own directory, metrics registry, manual clock and Journals, wired
 * together before the test body runs. Tests write through journals or warn, move time with
 * advance, and read the outcome through errors, traces and count.
 */
#pragma once
// Journals of their own on a manual clock, in a fresh directory.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "obs/journal/journal.hpp"
#include "obs/metrics/metric_names.hpp"
#include "platform/clock/clock.hpp"
#include "support/temp_dir.hpp"

namespace pn::obs::journal::testing {

class JournalFixture {
 public:
  JournalFixture()
      : clock(std::make_shared<ManualClock>(1'750'000'000'000)),
        journals(JournalsOptions{clock, &metrics, /*manual_trace_writer=*/true}) {
    journals.set_journal_dir(dir.path());
  }

  std::filesystem::path error_path() const { return dir / "error-journal.jsonl"; }
  std::filesystem::path trace_path() const { return dir / "trace-journal.jsonl"; }

  // A missing file gives an empty list, while a line that is not JSON throws and so fails the
  // test.
  static std::vector<nlohmann::json> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> errors() const { return lines_of(error_path()); }
  std::vector<nlohmann::json> traces() const { return lines_of(trace_path()); }

  std::uint64_t count(std::string_view name) { return metrics.counter(name)->value(); }
  void advance(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
  void warn(std::string_view target, std::string_view message) { journals.record_event("warn", target, message, ""); }

  // Fills a file to exactly `size` bytes of whole lines.
  static void fill(const std::filesystem::path& p, std::uintmax_t size) {
    std::ofstream out(p, std::ios::binary);
    const std::string line(1023, 'x');
    std::uintmax_t written = 0;
    while (written + 1024 <= size) {
      out << line << '\n';
      written += 1024;
    }
    // For 10 MiB - 1 the loop writes 10,239 lines, and this adds the other 1,023 bytes without a
    // newline.
    out << std::string(size - written, 'y');
  }

  // The order matters: journals is built from clock and the address of metrics, so both come
  // before it. Being last, it is destroyed first, before its directory goes.
  pn::test::TempDir dir;
  metrics::Registry metrics;
  std::shared_ptr<ManualClock> clock;
  Journals journals;
};

}  // namespace pn::obs::journal::testing
