/*
 * Tests the LAN book service alone, over a clock set by hand and a storage that can be told to
 * fail. An address that is remembered goes into memory and into lan_addr_book.json; start() loads
 * that file, and lookups answer from memory with what is fresh by the clock. The tests therefore
 * plant the file before start(), or move the clock between two lookups.
 */
#include "session/lan_book/lan_book.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/failing_storage.hpp"
#include "support/temp_dir.hpp"

namespace pn::lan_book {
namespace {

using boost::asio::ip::make_address;

constexpr std::int64_t kNow = 1'750'000'000'000;
const std::string kPaired(64, 'a');

// Who may have an entry is the peers service's question, asked before the
// book is written or read (tests/core/session/peers).
struct LanBookRig {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  // Has to be declared after clock and storage: members are initialised in the order of
  // declaration, and this one is given both.
  LanBookService book{clock, storage};
  std::filesystem::path file() const { return dir / "lan_addr_book.json"; }
};

TEST(LanBookService, ARememberedAddressIsKeptAndAnsweredOnEachPortWhileFresh) {
  LanBookRig rig;
  rig.book.remember(kPaired, make_address("192.168.1.9"), kNow);
  ASSERT_TRUE(std::filesystem::exists(rig.file()));

  auto at = rig.book.fresh_endpoint(kPaired, 53317);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->address().to_string(), "192.168.1.9");
  EXPECT_EQ(at->port(), 53317);
  EXPECT_EQ(rig.book.fresh_endpoint(kPaired, 53318)->port(), 53318);
  ASSERT_EQ(rig.book.fresh_entries().size(), 1u);

  // Fresh for 120 s.
  rig.clock->set_unix_ms(kNow + 120'001);
  EXPECT_FALSE(rig.book.fresh_endpoint(kPaired, 53318));
  EXPECT_TRUE(rig.book.fresh_entries().empty());
}

TEST(LanBookService, StartLoadsTheStoredBookPrunedToThirtyDaysAndSeenNow) {
  LanBookRig rig;
  const std::string old(64, 'c');
  // 2,592,000,000 ms are 30 days of 86,400,000 ms. The first entry is exactly that old and kept,
  // the second one millisecond older and dropped.
  std::ofstream(rig.file()) << "{\"entries\":{\"" << kPaired << "\":{\"ip\":\"10.0.0.4\",\"ts\":"
                            << kNow - 2'592'000'000 << "},\"" << old << "\":{\"ip\":\"10.0.0.5\",\"ts\":"
                            << kNow - 2'592'000'001 << "}}}";
  EXPECT_FALSE(rig.book.fresh_endpoint(kPaired, 53318));  // empty until started

  rig.book.start();
  // Thirty days old in the file and yet fresh: loading stamps the entry with the present time.
  auto at = rig.book.fresh_endpoint(kPaired, 53318);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->address().to_string(), "10.0.0.4");
  EXPECT_FALSE(rig.book.fresh_endpoint(old, 53318));

  rig.book.clear();
  EXPECT_TRUE(rig.book.fresh_entries().empty());
}

TEST(LanBookService, AFailedWriteKeepsTheAddressInMemory) {
  LanBookRig rig;
  rig.storage->fail_writes_of("lan_addr_book.json");
  rig.book.remember(kPaired, make_address("fe80::1"), kNow);
  EXPECT_FALSE(std::filesystem::exists(rig.file()));
  // The answer can come from memory alone here, as no file was written.
  auto at = rig.book.fresh_endpoint(kPaired, 53318);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->address().to_string(), "fe80::1");
}

}  // namespace
}  // namespace pn::lan_book
