/*
 * Tests the roster, an account's list of devices with their signed certificates, kept in
 * roster.bin as a six-byte header and JSON. Opening reads that file, drops entries whose
 * certificate does not verify and makes sure the device's own entry is there; merge, add_cert and
 * update_self then change memory and file together. Names, last-active times and the roster
 * version each carry a revision, a time and a writer, compared in that order to decide which value
 * wins. The fixture joins an account first, because a roster cannot be opened without an identity.
 */
#include "identity/roster_store.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/record/json_value.hpp"
#include "domain/record/store_file.hpp"
#include "identity/manager.hpp"
#include "platform/fs/private_file.hpp"
#include "support/identity_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class RosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = test::Device::open(dir_ / "data", dir_ / "config", clock_);
    device_.join(seed_.span(), "mine");
  }
  std::filesystem::path file() const { return dir_ / "data" / "roster.bin"; }
  std::shared_ptr<RosterStore> open() {
    auto r = RosterStore::open(dir_ / "data", *device_.identity);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : nullptr;
  }
  // An entry for a fresh device of `seed`'s account.
  RosterEntry foreign(const crypto::SecretKey32& seed, std::string name = "other", std::uint64_t rev = 1) {
    const auto dev = crypto::generate_ed25519_keypair();
    const auto cert = test::make_cert(seed.span(), dev.public_key, name, 500);
    return RosterEntry::from_cert(cert.body, cert.sig, rev, 600).value();
  }
  void write_file(const std::string& json) {
    std::filesystem::remove(file());
    auto f = fs_util::create_private_file(file()).value();
    // The explicit length 6 is needed because a plain C string would end at the zero byte, after
    // five.
    std::string bytes = std::string("PNRS\x01\x00", 6) + json;
    ASSERT_FALSE(f.write_all(crypto::as_bytes(bytes)));
  }
  std::string read_file() const { return fs_util::read_file(file()).value(); }

  test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  crypto::SecretKey32 seed_ = test::seed_of(0x21);
  test::Device device_;
};

TEST_F(RosterTest, FirstOpenWritesOneOwnEntry) {
  auto store = open();
  const auto s = store->snapshot();
  ASSERT_EQ(s.entries.size(), 1u);
  const auto& own = s.entries.at(device_.device_id());
  // A stamped value lists value, revision, time and writer. The first open takes the time from the
  // clock and names this device as writer.
  EXPECT_EQ(own.name, (Versioned<std::string>{"mine", 1, 1'700'000'000'000, device_.device_id()}));
  EXPECT_EQ(own.last_active, (Versioned<std::int64_t>{1'700'000'000'000, 1, 1'700'000'000'000, device_.device_id()}));
  EXPECT_EQ(s.version, (Versioned<std::uint64_t>{1, 1, 1'700'000'000'000, device_.device_id()}));
  const auto bytes = read_file();
  EXPECT_EQ(bytes.substr(0, 6), std::string("PNRS\x01\x00", 6));
  EXPECT_EQ(bytes.substr(6, 12), "{\"version\":{");
  EXPECT_EQ(bytes, RosterStore::encode(s));
}

TEST_F(RosterTest, AMalformedFileIsSetAsideAndTheRosterStartsAgain) {
  open();
  const auto own = read_file();
  const std::string good_entry = own.substr(own.find("{\"device_id\""));
  const auto entry_json = good_entry.substr(0, good_entry.size() - 2);  // without "]}"
  auto replaced = [&](const std::string& key, const std::string& value) {
    auto e = entry_json;
    // The offset skips the quoted key, the colon and the opening quote: for cert_sig 8 + 4 = 12
    // characters. The old value reaches up to the next quote, which hex digits cannot contain.
    const auto at = e.find("\"" + key + "\":\"") + key.size() + 4;
    e.replace(at, e.find('"', at) - at, value);
    return "{\"version\":{\"value\":1,\"rev\":1,\"ts\":0,\"writer\":\"w\"},\"entries\":[" + e + "]}";
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The bad hex values miss the expected size narrowly: 63 digits where a 32-byte key needs 64,
  // three digits that make no whole number of bytes, and 126 digits, or 63 bytes, where a
  // signature has 64.
  const Case cases[] = {
      {"five bytes", "PNRS\x01", "roster file malformed (magic)"},
      {"format 2", std::string("PNRS\x02\x00{}", 8), "roster file malformed (magic)"},
      {"not json", std::string("PNRS\x01\x00{", 7), "roster file malformed (json): "},
      {"missing entries", std::string("PNRS\x01\x00", 6) + "{\"version\":{\"value\":1,\"rev\":1,\"ts\":0,\"writer\":\"w\"}}",
       "roster file malformed (json): missing field `entries`"},
      {"63-digit device_pub", std::string("PNRS\x01\x00", 6) + replaced("device_pub", std::string(63, 'a')),
       "roster entry bad device_pub"},
      {"odd cert_cbor", std::string("PNRS\x01\x00", 6) + replaced("cert_cbor", "a6a"), "roster entry bad cert_cbor"},
      {"126-digit cert_sig", std::string("PNRS\x01\x00", 6) + replaced("cert_sig", std::string(126, 'b')),
       "roster entry bad cert_sig"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    auto f = fs_util::create_private_file(file()).value();
    ASSERT_FALSE(f.write_all(crypto::as_bytes(c.bytes)));
    f.close();
    // The damaged bytes must survive in a copy while roster.bin starts again with the own entry.
    // The path is asked for before the open creates that copy.
    const auto aside = record::corrupt_copy_path(file());
    test::LogCapture logs;
    auto r = RosterStore::open(dir_ / "data", *device_.identity);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    const auto s = (*r)->snapshot();
    ASSERT_EQ(s.entries.size(), 1u) << c.name;
    EXPECT_TRUE(s.entries.contains(device_.device_id())) << c.name;
    EXPECT_EQ(read_file(), RosterStore::encode(s)) << c.name;
    EXPECT_EQ(fs_util::read_file(aside).value(), c.bytes) << c.name;
    const auto warned = logs.with_message("roster.bin is damaged; starting the roster afresh");
    ASSERT_EQ(warned.size(), 1u) << c.name;
    const auto error = warned[0].field("error").value_or("");
    // The text is searched for and not compared whole, since the JSON case ends at a colon after
    // which the parser's own detail can follow.
    EXPECT_NE(error.find(c.text), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(RosterTest, ForeignEntriesAreRecheckedAtOpen) {
  auto store = open();
  auto mate = foreign(seed_, "mate");
  auto stranger = foreign(test::seed_of(0x77), "stranger");
  ASSERT_TRUE(store->merge({mate}, store->snapshot().version).has_value());
  auto state = store->snapshot();
  state.entries.emplace(stranger.device_id, stranger);
  // Upper-case hexadecimal reads, and a repeated id keeps the later entry.
  auto text = RosterStore::encode(state).substr(6);
  const auto lower = encoding::to_hex(mate.device_pub);
  std::string upper = lower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The text before the digits is 14 characters long, ten for device_pub and four for the quotes
  // and the colon, so the replacement starts at the first of the 64 digits.
  text.replace(text.find("\"device_pub\":\"" + lower) + 14, 64, upper);
  write_file(text);

  CaptureStderr();
  auto reopened = open();
  const auto err = GetCapturedStderr();
  EXPECT_EQ(err, "roster open: dropped foreign/invalid entry " + stranger.device_id.substr(0, 8) +
                     ": cert verify failed: certificate or TLS pin invalid: cert aid does not match expected account "
                     "pubkey\n");
  const auto s = reopened->snapshot();
  EXPECT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries.at(mate.device_id), mate);
  // The open writes its result back to the file: the stranger is gone, and the key stands in lower
  // case again.
  const auto rewritten = read_file();
  EXPECT_EQ(rewritten.find(stranger.device_id), std::string::npos);
  EXPECT_NE(rewritten.find(lower), std::string::npos);
  EXPECT_EQ(rewritten.find(upper), std::string::npos);
}

TEST_F(RosterTest, RepeatedIdsKeepTheLaterAndTheOwnNameFollowsTheCertificate) {
  auto store = open();
  auto first = foreign(seed_, "first", 4);
  auto second = first;
  // Both entries have the same revision, time and writer, so the name rule cannot choose between
  // them; the later position in the file does.
  second.name.value = "second";
  RosterState state = store->snapshot();
  state.entries.emplace(first.device_id, first);
  auto text = RosterStore::encode(state).substr(6);
  // Append the same id again with the other name.
  RosterState one;
  one.entries.emplace(second.device_id, second);
  auto extra = RosterStore::encode(one).substr(6);
  const auto extra_entry = extra.substr(extra.find("{\"device_id\""));
  // Both texts end in "]}". Leaving it off the extra entry and inserting in front of it in the
  // text turns [A]} into [A,B]}.
  text.insert(text.size() - 2, "," + extra_entry.substr(0, extra_entry.size() - 2));
  // A stored own name at the same revision with a later time stays; one at
  // revision 0 counts as revision 1 and gives way to the certificate's name.
  const std::string own_name = "\"name\":{\"value\":\"mine\",\"rev\":1,\"ts\":1700000000000";
  ASSERT_NE(text.find(own_name), std::string::npos);
  auto future = text;
  future.replace(future.find(own_name), own_name.size(), "\"name\":{\"value\":\"renamed\",\"rev\":1,\"ts\":1800000000000");
  write_file(future);
  auto reopened = open()->snapshot();
  EXPECT_EQ(reopened.entries.at(first.device_id).name.value, "second");
  EXPECT_EQ(reopened.entries.at(device_.device_id()).name,
            (Versioned<std::string>{"renamed", 1, 1'800'000'000'000, device_.device_id()}));

  auto zero = text;
  zero.replace(zero.find(own_name), own_name.size(), "\"name\":{\"value\":\"renamed\",\"rev\":0,\"ts\":1800000000000");
  write_file(zero);
  // The five milliseconds show up in the expected time, which proves that the replaced name was
  // stamped at this open and not with the time in the file.
  clock_->advance(std::chrono::milliseconds(5));
  EXPECT_EQ(open()->snapshot().entries.at(device_.device_id()).name,
            (Versioned<std::string>{"mine", 1, 1'700'000'000'005, device_.device_id()}));
}

TEST_F(RosterTest, UpdateSelfRaisesTheNameRevisionAndTheVersion) {
  auto store = open();
  auto cert = test::make_cert(seed_.span(), device_.device_pub(), "renamed", 42);
  // Two calls raise the name revision from 1 to 3 and the version likewise, although the second
  // brings the same certificate. Times 5 and 6 lie far before the stored ones, so it is the
  // revision that puts the change ahead.
  ASSERT_TRUE(store->update_self(cert.body, cert.sig, 5).value());
  ASSERT_TRUE(store->update_self(cert.body, cert.sig, 6).value());
  const auto s = store->snapshot();
  EXPECT_EQ(s.entries.at(device_.device_id()).name, (Versioned<std::string>{"renamed", 3, 6, device_.device_id()}));
  EXPECT_EQ(s.version.value, 3u);
  EXPECT_EQ(s.version.rev, 3u);
  EXPECT_EQ(RosterStore::open(dir_ / "data", *device_.identity).value()->snapshot().entries.size(), 1u);
}

TEST_F(RosterTest, MergeClampsAndSaturatesTheIncomingRevision) {
  auto store = open();
  auto local = store->snapshot().version;
  local.rev = 5;
  {
    // The version is set through the file, so the store has to be opened again before a merge sees
    // it.
    auto s = store->snapshot();
    s.version = local;
    write_file(RosterStore::encode(s).substr(6));
  }
  store = open();
  CaptureStderr();
  // An incoming revision may lead the local one by at most 1000: with 5 held, 2000 becomes 1005.
  // The value, time and writer are taken as sent. Without the limit a single merge could push the
  // counter to its end.
  auto r = store->merge({foreign(seed_)}, {9, 2000, 7, "zz"}).value();
  EXPECT_EQ(GetCapturedStderr(), "roster merge: clamped incoming rosterVersion.rev 2000 \u2192 1005 (local 5)\n");
  EXPECT_EQ(r.accepted, 1u);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(store->snapshot().version, (Versioned<std::uint64_t>{9, 1005, 7, "zz"}));

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  {
    auto s = store->snapshot();
    // max - 10 + 1000 would wrap round to 989 and clamp the incoming revision far below the held
    // one. The limit stops at max instead, so max is accepted without a message.
    s.version.rev = max - 10;
    write_file(RosterStore::encode(s).substr(6));
  }
  store = open();
  CaptureStderr();
  ASSERT_TRUE(store->merge({foreign(seed_)}, {1, max, 0, "a"}).has_value());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(store->snapshot().version.rev, max);
}

TEST_F(RosterTest, MergeTakesNewerAttributesAndNeverTouchesTheFileForNothing) {
  auto store = open();
  auto mate = foreign(seed_, "mate", 3);
  ASSERT_TRUE(store->merge({mate}, {2, 2, 0, "x"}).value().changed);

  // Same name revision and time, a writer that sorts after: the incoming
  // name wins and brings its certificate.
  const auto dev_pub = mate.device_pub;
  auto renamed_cert = test::make_cert(seed_.span(), dev_pub, "mate-renamed", 500);
  auto incoming = RosterEntry::from_cert(renamed_cert.body, renamed_cert.sig, 3, 600).value();
  incoming.name.writer = mate.name.writer + "~";
  // A version with revision 0 loses to the held one, so changed can come only from the entry.
  ASSERT_TRUE(store->merge({incoming}, {0, 0, 0, ""}).value().changed);
  auto held = store->snapshot().entries.at(mate.device_id);
  EXPECT_EQ(held.name.value, "mate-renamed");
  EXPECT_EQ(held.cert_cbor, renamed_cert.body);

  // The writer sorting before: the local name and certificate stay.
  auto older = mate;
  older.name.writer = "";
  EXPECT_FALSE(store->merge({older}, {0, 0, 0, ""}).value().changed);

  // A higher last-active with an older name changes only last_active.
  auto active = mate;
  // The stamps of one entry are merged separately. The certificate travels with the name, so an
  // older name must not bring back its certificate along with the newer last_active.
  active.name.rev = 1;
  active.last_active = {999, 9, 999, "w"};
  ASSERT_TRUE(store->merge({active}, {0, 0, 0, ""}).value().changed);
  held = store->snapshot().entries.at(mate.device_id);
  EXPECT_EQ(held.last_active.value, 999);
  EXPECT_EQ(held.name.value, "mate-renamed");
  EXPECT_EQ(held.cert_cbor, renamed_cert.body);

  // An identical roster changes nothing and writes nothing.
  std::filesystem::remove(file());
  const auto same = store->snapshot();
  std::vector<RosterEntry> all;
  for (const auto& [id, e] : same.entries) all.push_back(e);
  auto r = store->merge(all, same.version).value();
  // accepted counts the entries that verified, changed or not, the own one included.
  EXPECT_EQ(r.accepted, 2u);
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Every entry of another account: nothing accepted, whatever the version.
  CaptureStderr();
  // Version 100 would win against the held one, but with no accepted entry it must not be taken,
  // or a foreign account could move the version.
  r = store->merge({foreign(test::seed_of(0x55))}, {100, 100, 100, "z"}).value();
  EXPECT_TRUE(GetCapturedStderr().starts_with("roster merge: dropped invalid entry "));
  EXPECT_EQ(r.accepted, 0u);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(store->snapshot().version, same.version);
}

TEST_F(RosterTest, MergeConsidersAtMost256Entries) {
  auto store = open();
  std::vector<RosterEntry> many;
  for (int i = 0; i < 300; ++i) many.push_back(foreign(seed_, fmt::format("d{}", i)));
  // Index 280 lies beyond the cap of 256, so this valid entry must be missing afterwards. The 257
  // entries held are the 256 accepted and the own one.
  const auto late_id = many[280].device_id;
  CaptureStderr();
  auto r = store->merge(many, {2, 2, 0, "x"}).value();
  EXPECT_EQ(GetCapturedStderr(), "roster merge: incoming 300 entries exceeds cap 256, truncating\n");
  EXPECT_EQ(r.accepted, 256u);
  EXPECT_EQ(store->snapshot().entries.size(), 257u);
  EXPECT_FALSE(store->snapshot().entries.contains(late_id));
}

TEST_F(RosterTest, AddCertAdvancesTheVersionEvenWhenTheNameStays) {
  auto store = open();
  auto mate = foreign(seed_, "mate", 3);
  ASSERT_TRUE(store->merge({mate}, {2, 2, 0, "x"}).value().changed);
  const auto before = store->snapshot();
  auto cert = test::make_cert(seed_.span(), mate.device_pub, "new-name", 500);
  // Revision 1 loses to the name's revision 3, so name and certificate stay. The call still
  // reports success and raises the version's value and revision by one.
  EXPECT_TRUE(store->add_cert(cert.body, cert.sig, 1, 777).value());
  const auto after = store->snapshot();
  EXPECT_EQ(after.entries.at(mate.device_id).name, mate.name);
  EXPECT_EQ(after.entries.at(mate.device_id).cert_cbor, mate.cert_cbor);
  EXPECT_EQ(after.version, (Versioned<std::uint64_t>{before.version.value + 1, before.version.rev + 1, 777,
                                                      device_.device_id()}));

  auto stranger = test::make_cert(test::seed_of(0x66).span(), mate.device_pub);
  CaptureStderr();
  // A certificate of another account gives false and not an error, and leaves the roster as it
  // was.
  EXPECT_FALSE(store->add_cert(stranger.body, stranger.sig, 1, 778).value());
  EXPECT_TRUE(GetCapturedStderr().starts_with("roster add_cert: dropped invalid entry "));
  EXPECT_EQ(store->snapshot(), after);
}

TEST_F(RosterTest, EntriesTravelAsHexInRosterSync) {
  auto store = open();
  const auto mate = foreign(seed_, "mate", 3);
  ASSERT_TRUE(store->merge({mate}, {2, 2, 0, "x"}).value().changed);
  const auto sync = to_roster_sync(store->snapshot());
  EXPECT_EQ(sync.roster_version.rev, 2u);
  ASSERT_EQ(sync.entries.size(), 2u);
  // The mate's position is not fixed, since its device id comes from a random key.
  const auto& w = sync.entries[0].device_id == mate.device_id ? sync.entries[0] : sync.entries[1];
  EXPECT_EQ(w.device_pub, encoding::to_hex(mate.device_pub));
  EXPECT_EQ(w.cert_body, encoding::to_hex(mate.cert_cbor));
  EXPECT_EQ(w.cert_sig, encoding::to_hex(mate.cert_sig));
  EXPECT_EQ(w.display_name.value, "mate");
  EXPECT_EQ(w.display_name.rev, 3u);
  EXPECT_EQ(w.last_active_at.value, 500);
}

TEST_F(RosterTest, CacheHandsOutOneStoreUntilDropped) {
  RosterCache cache{"roster lock"};
  auto a = roster::open_cached(cache, dir_ / "data", *device_.identity).value();
  auto b = roster::open_cached(cache, dir_ / "data", *device_.identity).value();
  EXPECT_EQ(a, b);
  roster::drop_cached(cache);
  // a is still held, so a new store cannot be given the same address, and the pointers are sure to
  // differ if the cache was emptied.
  EXPECT_NE(roster::open_cached(cache, dir_ / "data", *device_.identity).value(), a);

  // Without an identity the open fails and the cache stays empty.
  roster::drop_cached(cache);
  device_.identity->clear();
  EXPECT_EQ(roster::open_cached(cache, dir_ / "data", *device_.identity).error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(*cache.lock(), nullptr);
}

TEST_F(RosterTest, ConcurrentChangesLeaveTheFileAsTheMemory) {
  auto store = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // A new device key each round gives 4 * 5 = 20 entries, and with the own one 21. A lost
        // update would leave fewer in memory, and a late write of an older state would leave the
        // file behind.
        auto cert = test::make_cert(seed_.span(), crypto::generate_ed25519_keypair().public_key, fmt::format("t{}", t));
        EXPECT_TRUE(store->add_cert(cert.body, cert.sig, 1, 100 + i).value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(open()->snapshot(), store->snapshot());
  EXPECT_EQ(store->snapshot().entries.size(), 21u);
}

}  // namespace
}  // namespace pn
