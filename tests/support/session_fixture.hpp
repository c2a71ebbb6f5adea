#pragma once
// A core session opened in a fresh directory, on a manual clock, with
// journals of its own and key protection that stays inside the directory.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "obs/metrics/metrics.hpp"
#include "runtime/core_session/core_session.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::test {

class SessionFixture {
 public:
  SessionFixture();
  ~SessionFixture();

  std::filesystem::path data_dir() const { return dir / "data"; }
  std::filesystem::path scratch_dir() const { return dir / "scratch"; }
  OpenOptions options();
  // Opens (and keeps) a session; fails the test when the open fails.
  std::shared_ptr<CoreSession> open();
  std::shared_ptr<CoreSession> open(OpenOptions options);

  // Creates the account identity in the data directory (before the open).
  void make_account(std::string device_type = "desktop", std::uint8_t seed_fill = 0x42);

  void write_file(const std::string& name, std::string_view text) const;
  std::string read_file(const std::string& name) const;
  std::vector<nlohmann::json> error_entries() const;
  void advance(std::chrono::milliseconds d) { clock->advance(d); }

  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  obs::metrics::Registry metrics;
  obs::journal::Journals journals;
  std::shared_ptr<CoreSession> session;
};

}  // namespace pn::test
