/*
 * Ties a core session to a temporary directory, a manual clock and private journals. Tests put an
 * account or files in the data directory, open the session, and then read back what it wrote. The
 * destructor closes the session that was kept.
 */
#include "support/session_fixture.hpp"

#include <gtest/gtest.h>

#include "identity/manager.hpp"

namespace pn::test {

// The journals take the clock and the address of metrics, so the header has to declare both
// members before journals.
SessionFixture::SessionFixture()
    : clock(std::make_shared<ManualClock>(1'750'000'000'000)),
      journals(obs::journal::JournalsOptions{clock, &metrics, /*manual_trace_writer=*/true}) {}

SessionFixture::~SessionFixture() {
  // The provider of the process's journals must not outlive the session,
  // nor the directory it runs in: the close returns once it is gone.
  if (auto closed = CoreSession::close(std::move(session)); !closed) ADD_FAILURE() << closed.error().display();
}

OpenOptions SessionFixture::options() {
  OpenOptions o;
  o.data_dir = data_dir();
  o.clock = clock;
  o.keystore = keystore_options(dir / "config");
  o.scratch_root = scratch_dir();
  o.journals = &journals;
  o.boot_line_every_open = true;
  return o;
}

std::shared_ptr<CoreSession> SessionFixture::open() { return open(options()); }

std::shared_ptr<CoreSession> SessionFixture::open(OpenOptions o) {
  auto s = CoreSession::open(std::move(o));
  if (!s) {
    ADD_FAILURE() << "open failed: " << s.error().display();
    return nullptr;
  }
  // Kept so that the destructor can close it. A failed open leaves the earlier value in place, and
  // a later successful one replaces it.
  session = *s;
  return session;
}

void SessionFixture::make_account(std::string device_type, std::uint8_t seed_fill) {
  auto device = Device::open(data_dir(), dir / "config", clock);
  const auto seed = seed_of(seed_fill);
  // A failed ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(identity::create_device_identity(*device.identity, seed.span(), "this device", device_type));
}

void SessionFixture::write_file(const std::string& name, std::string_view text) const {
  std::filesystem::create_directories(data_dir());
  std::ofstream out(data_dir() / name, std::ios::binary);
  out << text;
}

std::string SessionFixture::read_file(const std::string& name) const {
  // A missing file reads as an empty string, the same as an empty file.
  std::ifstream in(data_dir() / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<nlohmann::json> SessionFixture::error_entries() const {
  std::ifstream in(data_dir() / "error-journal.jsonl");
  std::vector<nlohmann::json> out;
  // A missing journal gives an empty list, while a line that is not JSON makes parse throw.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace pn::test
