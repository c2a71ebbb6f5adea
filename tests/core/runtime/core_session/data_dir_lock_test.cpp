// Two cores never share one data folder, and a core that does not open
// still leaves its folder's journal where the failure can be written.
#include <gtest/gtest.h>

#include "obs/journal/journal.hpp"
#include "runtime/core_session/core_session.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using test::SessionFixture;

TEST(CoreSessionDataDirLock, ASecondOpenOfTheSameFolderFailsAndTouchesNothing) {
  SessionFixture f;
  ASSERT_TRUE(f.open());
  const auto journal_before = f.read_file("error-journal.jsonl");

  obs::metrics::Registry metrics;
  obs::journal::Journals other(obs::journal::JournalsOptions{f.clock, &metrics, /*manual_trace_writer=*/true});
  OpenOptions o = f.options();
  o.journals = &other;
  auto second = CoreSession::open(o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Io);
  EXPECT_EQ(second.error().message(), "the data folder " + f.data_dir().string() + " is in use by another pellun");
  EXPECT_FALSE(other.error_journal_path().has_value()) << "the loser does not write into the holder's folder";
  EXPECT_EQ(f.read_file("error-journal.jsonl"), journal_before);

  // Once the holder is gone the folder opens again, with the same identity.
  const auto pub = f.session->keystore().nearby_identity()->device_pub;
  f.session.reset();
  auto again = CoreSession::open(o);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)->keystore().nearby_identity()->device_pub, pub);
}

TEST(CoreSessionDataDirLock, ADamagedKeystoreFailsTheOpenWithTheJournalInItsFolder) {
  SessionFixture f;
  f.write_file("keystore.bin", "PNKS\x02");
  auto s = CoreSession::open(f.options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "truncated keystore file");
  const auto journal = f.journals.error_journal_path();
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, f.data_dir() / "error-journal.jsonl");
  // The failed open let go of the folder.
  std::filesystem::remove(f.data_dir() / "keystore.bin");
  EXPECT_TRUE(f.open());
}

}  // namespace
}  // namespace pn
