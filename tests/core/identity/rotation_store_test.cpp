/*
 * Runs the rotation store against its real file on disk, a six-byte header followed by JSON. The
 * fixture joins one device, since the store opens only for a device with an account, and a test
 * then either writes the file's bytes itself or installs records. Each call to the fixture's
 * open() builds a new store from that file, so a reopened store shows what reached the disk and
 * not what an earlier store held in memory. The records carry filler hex for keys and signatures,
 * because the store keeps them without verifying them.
 */
#include "identity/rotation_store.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "domain/record/store_file.hpp"
#include "platform/fs/private_file.hpp"
#include "support/identity_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

// One number drives the whole version: rev 17 gives value 17, rev 17 and ts 170, written by "w".
// The other fields are the same in each record, so the tests tell records apart by rev and by the
// removed id.
control::AccountRotateWire record_with(std::uint64_t rev, std::string removed = std::string(64, 'a')) {
  control::AccountRotateWire r;
  r.v = 1;
  r.new_account_pub = std::string(64, 'b');
  r.removed_device_id = std::move(removed);
  r.new_roster_version = {rev, rev, static_cast<std::int64_t>(rev) * 10, "w"};
  r.rot_eph_pub = std::string(64, 'c');
  r.sealed = {{std::string(64, 'd'), "00"}};
  r.sig = std::string(128, 'e');
  return r;
}

class RotationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = test::Device::open(dir_ / "data", dir_ / "config");
    device_.join(test::seed_of(1).span());
  }
  std::filesystem::path file() const { return dir_ / "data" / "rotations.bin"; }
  // The header is built with an explicit length of 6 because its last byte is a NUL; taken as a C
  // string it would lose that byte. Any file already there is replaced.
  void write(const std::string& json, std::string_view header = std::string_view("PNRT\x01\x00", 6)) {
    std::filesystem::remove(file());
    auto f = fs_util::create_private_file(file()).value();
    const std::string bytes = std::string(header) + json;
    ASSERT_FALSE(f.write_all(crypto::as_bytes(bytes)));
  }
  RotationStore open() { return RotationStore::open(dir_ / "data", *device_.identity).value(); }
  rotation::codec::VersionedU64 empty_epoch() const { return {0, 0, 0, device_.device_id()}; }

  test::TempDir dir_;
  test::Device device_;
};

TEST_F(RotationStoreTest, MissingAndUnreadableFilesOpenEmpty) {
  {
    test::LogCapture logs;
    EXPECT_EQ(open().epoch(), empty_epoch());
    EXPECT_TRUE(logs.events().empty());
  }
  const std::string record_json = record::write(record_with(1));
  auto record_extra = record_json;
  // Goes in just before the closing brace, so the JSON stays well formed and only the unknown
  // member can make it fail.
  record_extra.insert(record_json.size() - 1, ",\"extra\":1");
  struct Case {
    const char* name;
    std::string header;
    std::string json;
    std::string warning_end;  // empty: no warning
  };
  // The expected texts are exact parser messages, so the JSON here must keep its spelling. In the
  // third case the missing epoch is noticed at the closing brace of {"records":[]}, which is its
  // 14th character, hence column 14; one added space would move it.
  const Case cases[] = {
      {"version 2", std::string("PNRT\x02\x00", 6), "{}", "internal error: rotation store: bad magic"},
      {"short", "PNR", "", "internal error: rotation store: bad magic"},
      {"no epoch", std::string("PNRT\x01\x00", 6), "{\"records\":[]}", "missing field `epoch` at line 1 column 14"},
      {"record with an extra member", std::string("PNRT\x01\x00", 6),
       "{\"epoch\":{\"value\":1,\"rev\":1,\"ts\":1,\"writer\":\"w\"},\"records\":[" + record_extra + "]}",
       "unknown field `extra`, expected one of `v`, `newAccountPub`, `removedDeviceId`, `newRosterVersion`, "
       "`rotEphPub`, `sealed`, `sig`"},
  };
  for (const auto& c : cases) {
    write(c.json, c.header);
    const auto damaged = fs_util::read_file(file()).value();
    // Asked for before open(), which moves the damaged file to this path. The copies of earlier
    // cases are left in place while the loop runs.
    const auto aside = record::corrupt_copy_path(file());
    test::LogCapture logs;
    auto store = open();
    EXPECT_EQ(store.epoch(), empty_epoch()) << c.name;
    EXPECT_TRUE(store.records().empty()) << c.name;
    EXPECT_FALSE(store.readable()) << c.name;
    // Set aside, so the next install cannot destroy it.
    EXPECT_FALSE(std::filesystem::exists(file())) << c.name;
    EXPECT_EQ(fs_util::read_file(aside).value(), damaged) << c.name;
    std::vector<test::CapturedEvent> warnings;
    // Only the account service's events count; events with other targets may be logged during the
    // same open.
    for (auto& e : logs.events())
      if (e.target == "pn::svc::account") warnings.push_back(e);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].target, "pn::svc::account");
    EXPECT_TRUE(warnings[0].message.starts_with("rotation store unreadable, starting empty: internal error: rotation store: "))
        << warnings[0].message;
    EXPECT_NE(warnings[0].message.find(c.warning_end), std::string::npos) << c.name << ": " << warnings[0].message;
  }
  // With the damaged copy still set aside and nothing installed since, the
  // epoch stays unknown; an install makes the store whole again.
  {
    auto store = open();
    EXPECT_FALSE(store.readable());
    ASSERT_TRUE(store.record_installed(record_with(2), crypto::PublicKey32{}).has_value());
    EXPECT_TRUE(store.readable());
    // The first check sees the store that did the install, this one a new store reading the file,
    // so the recovery has to be on disk too.
    EXPECT_TRUE(open().readable());
  }
  // A missing retired list reads empty; extra members of the file and the
  // epoch are skipped; the array form is read.
  write("{\"epoch\":{\"value\":3,\"rev\":4,\"ts\":5,\"writer\":\"x\",\"more\":0},\"records\":[" + record_json +
        "],\"later\":true}");
  auto store = open();
  EXPECT_EQ(store.epoch(), (rotation::codec::VersionedU64{3, 4, 5, "x"}));
  EXPECT_EQ(store.records().size(), 1u);
  EXPECT_TRUE(store.retired().empty());
  // The array form has no names: epoch, records and retired keys are told apart by position.
  write("[{\"value\":3,\"rev\":4,\"ts\":5,\"writer\":\"x\"},[],[\"" + std::string(64, '1') + "\"]]");
  EXPECT_EQ(open().retired().size(), 1u);
}

TEST_F(RotationStoreTest, InstallsKeepTheNewestSixteen) {
  auto store = open();
  for (std::uint64_t i = 1; i <= 17; ++i) {
    crypto::PublicKey32 retired{};
    // The first byte numbers the key, so its hex starts with "01" for the first install and "11"
    // for the seventeenth. With 17 installs and room for 16, the oldest record and the oldest key
    // drop out, which leaves rev 2 and "02" in front.
    retired[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(store.record_installed(record_with(i), retired).has_value());
  }
  auto reread = open();
  const auto records = reread.records();
  ASSERT_EQ(records.size(), 16u);
  EXPECT_EQ(records.front().new_roster_version.rev, 2u);
  EXPECT_EQ(reread.retired().size(), 16u);
  EXPECT_EQ(reread.retired().front().substr(0, 2), "02");
  EXPECT_EQ(reread.epoch(), (rotation::codec::VersionedU64{17, 17, 170, "w"}));
  // Six header bytes and the ten characters of {"epoch":{ make the 16 compared here, which also
  // pins the epoch as the first member written.
  EXPECT_EQ(fs_util::read_file(file()).value().substr(0, 16), std::string("PNRT\x01\x00{\"epoch\":{", 16));
}

TEST_F(RotationStoreTest, QueriesOverTheRecords) {
  auto store = open();
  const std::string upper(64, 'A');
  crypto::PublicKey32 k1{}, k2{}, current{};
  k1[0] = 1;
  k2[0] = 2;
  current[0] = 9;
  ASSERT_TRUE(store.record_installed(record_with(1, upper), k1).has_value());
  ASSERT_TRUE(store.record_installed(record_with(2, std::string(64, 'a')), k2).has_value());
  ASSERT_TRUE(store.record_installed(record_with(3, std::string(64, 'f')), current).has_value());
  // Three records give two ids: the upper-case id of the first record is folded to lower case and
  // then equals that of the second.
  EXPECT_EQ(store.removed_device_ids(), (std::set<std::string>{std::string(64, 'a'), std::string(64, 'f')}));
  // The current key is also the newest retired one: it appears once, first.
  EXPECT_EQ(store.account_key_chain(current), (std::vector<crypto::PublicKey32>{current, k2, k1}));

  // Newer than {2, 2, 20, "w"}: record 3 only; a tie with a larger value is left out.
  auto newer = store.records_newer_than({2, 2, 20, "w"});
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].new_roster_version.rev, 3u);
  // Same rev, ts and writer as record 3, so record 3 is not newer; the 99 has no say, as value
  // takes no part in the comparison.
  EXPECT_TRUE(store.records_newer_than({99, 3, 30, "w"}).empty());
  EXPECT_EQ(store.records_newer_than({0, 0, 0, ""}).size(), 3u);

  // Without an identity the store does not open.
  device_.identity->clear();
  EXPECT_EQ(RotationStore::open(dir_ / "data", *device_.identity).error().kind(), ErrorKind::NoAccount);
}

}  // namespace
}  // namespace pn
