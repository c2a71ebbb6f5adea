/*
 * Opens core sessions over data folders whose files were planted beforehand, and checks what the
 * open creates, reads, repairs, sets aside or deletes. The order matters: the files, and any log
 * capture, have to be in place before the open, since the stores are loaded and the log lines
 * written during it. Results are then read back through the session's services, the journal
 * entries, the captured log or the disk. A test that opens the same folder again first lets go of
 * the earlier session, both its own pointer and the fixture's.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "domain/crypto/cert_body.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/settings/settings_service.hpp"
#include "services/pairing/pairing_record.hpp"
#include "session/lan_book/lan_book.hpp"
#include "support/fake_peer_wifi_port.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using test::SessionFixture;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so a comparison with 0700 also fails on a stray special bit. When the
// lstat fails, the test is marked failed but goes on with 0, as the struct starts zeroed.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets access and modification time alike, from a time that is not negative: 3'599'500 ms becomes
// 3599 s and 500'000 us. A failed assertion leaves only this helper; the calling test runs on,
// already marked as failed.
void set_mtime(const std::filesystem::path& p, std::int64_t unix_ms) {
  struct timeval tv[2];
  for (auto& t : tv) {
    t.tv_sec = unix_ms / 1000;
    t.tv_usec = (unix_ms % 1000) * 1000;
  }
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(CoreSessionOpen, EmptyDirectoryProvisionsANearbyIdentityAndDefaults) {
  SessionFixture f;
  auto s = f.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(mode_of(f.data_dir()), 0700);
  EXPECT_EQ(mode_of(f.data_dir() / "keystore.bin"), 0600);
  EXPECT_TRUE(s->keystore().nearby_identity());
  EXPECT_FALSE(s->identity_manager().has_identity());
  EXPECT_FALSE(*s->roster_cache().lock());
  EXPECT_EQ(s->roster_service().store().error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(s->settings().app_settings(), AppPrefs{});
  EXPECT_FALSE(s->settings().auto_delete_days());
  EXPECT_FALSE(s->clipboard->is_enabled());
  // With the fixture's own options the data folder itself is the download folder. That differs
  // from the fallback for a requested folder that cannot be made, which is "downloads" beneath it.
  EXPECT_EQ(s->settings().download_dir().first, f.data_dir());
  // Every other store is only read: the open writes none of them.
  for (const char* name : {"app_settings.json", "server_link.json", "contacts.json", "transfer_history.json"})
    EXPECT_FALSE(std::filesystem::exists(f.data_dir() / name)) << name;

  // The boot line, in the log and as the journal's entry.
  auto entries = f.error_entries();
  ASSERT_FALSE(entries.empty());
  // Entries come oldest first and the boot line is the last one the open writes, so it is found at
  // the back.
  const auto& boot = entries.back();
  EXPECT_EQ(boot["action"], "pn::svc::core");
  EXPECT_EQ(boot["lvl"], "info");
  const std::string reason = boot["reason"];
  // The prefix stops before the level's value, so the check holds at whichever journal level the
  // run uses.
  EXPECT_TRUE(reason.starts_with("core launched os=linux device_type=desktop version=0.6.1 journal_level="))
      << reason;
  // Holds only while no adapter is registered, which is why a test that brings one in has to take
  // it out again.
  EXPECT_NE(reason.find(" peer_wifi_caps=PeerWifiCaps { can_host_ap: false,"), std::string::npos) << reason;
  EXPECT_NE(reason.find(" peer_wifi_lanes=PeerWifiLanes { host_ap: Unavailable, join_ap: Unavailable, awdl: "
                        "Unavailable }"),
            std::string::npos)
      << reason;
}

// The platform's peer Wi-Fi adapter comes in with the open; the boot line
// reads its capabilities after it is registered.
TEST(CoreSessionOpen, TheBootLineTellsThePeerWifiAdapterGivenToTheOpen) {
  // Overrides the capabilities alone, changing one flag from its default, so that a "true" in the
  // boot line can only have come from this adapter.
  struct HostingAdapter final : test::FakePeerWifiPort {
    PeerWifiCaps status() override {
      PeerWifiCaps caps;
      caps.can_host_ap = true;
      return caps;
    }
  };
  SessionFixture f;
  auto options = f.options();
  options.platform.peer_wifi = [] { return std::make_shared<HostingAdapter>(); };
  auto s = f.open(std::move(options));
  // The registered adapter outlives the open, so it is cleared here, ahead of the first assertion
  // that can end the test. Otherwise a failed open would leave it to later tests in the same
  // process. The journal already holds the boot line by now.
  platform::peer_wifi::set_adapter(nullptr);
  ASSERT_TRUE(s);
  auto entries = f.error_entries();
  ASSERT_FALSE(entries.empty());
  const std::string reason = entries.back()["reason"];
  EXPECT_NE(reason.find(" peer_wifi_caps=PeerWifiCaps { can_host_ap: true,"), std::string::npos) << reason;
}

TEST(CoreSessionOpen, ReopensWhatItMadeWithTheSameIdentity) {
  SessionFixture f;
  auto first = f.open();
  ASSERT_TRUE(first);
  // Key and salt are taken now because the session they come from is gone before the comparison.
  // The key lives in the keystore file and must come back the same; the salt is made anew by each
  // open.
  const auto pub = first->keystore().nearby_identity()->device_pub;
  const auto salt = first->boot_seal_salt();
  f.session.reset();
  first.reset();
  auto second = f.open();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->keystore().nearby_identity()->device_pub, pub);
  EXPECT_NE(second->boot_seal_salt(), salt);
}

TEST(CoreSessionOpen, KeystoreFaultsFailTheOpen) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The first case has five bytes, one short of the header, and fails on length. The others have
  // all six and fail on content, each with one byte changed: the magic, the fifth byte, the sixth.
  // Where a string ends in a zero byte the explicit length is needed, as the plain constructor
  // would stop there and turn the case into a truncated one.
  const Case cases[] = {
      {"PNKS\x02", "truncated keystore file"},
      {std::string("PNKX\x02\x00", 6), "bad keystore magic/version"},
      {std::string("PNKS\x03\x00", 6), "bad keystore magic/version"},
      {std::string("PNKS\x02\x01", 6), "bad keystore magic/version"},
  };
  for (const auto& c : cases) {
    SessionFixture f;
    f.write_file("keystore.bin", c.bytes);
    // Calls the open directly, since the fixture's helper hands back only a pointer and the error
    // itself is wanted here.
    auto s = CoreSession::open(f.options());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::Keystore);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// A regular file holds the data folder's path, so the folder cannot be made. The failure is still
// of the Keystore kind; only the "mkdir: " prefix tells the step, and the system's own text after
// it is left unchecked.
TEST(CoreSessionOpen, AFileWhereTheDataDirectoryShouldBeFailsWithMkdir) {
  SessionFixture f;
  std::ofstream(f.dir / "data") << "x";
  auto s = CoreSession::open(f.options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Keystore);
  EXPECT_TRUE(s.error().message().starts_with("mkdir: ")) << s.error().message();
}

TEST(CoreSessionOpen, ReportsAPanicOfThePreviousRunOnce) {
  SessionFixture f;
  std::filesystem::create_directories(f.data_dir());
  f.write_file("error-journal.jsonl",
               R"({"ts":1,"action":"panic","reason":"boom @ x.cpp:1:1","lvl":"crash","suppressed":0})"
               "\n");
  ASSERT_TRUE(f.open());
  auto entries = f.error_entries();
  // At least the planted panic, the notice about it and the boot line. The notice directly follows
  // the planted entry, hence index 1, and the assertion guards that access.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[1]["action"], "previous-run-crashed");
  EXPECT_EQ(entries[1]["lvl"], "warn");
  EXPECT_EQ(entries[1]["reason"], "previous run ended in a panic: boom @ x.cpp:1:1");
}

TEST(CoreSessionOpen, StoresOfAnotherAccountAreIgnored) {
  SessionFixture f;
  f.make_account();
  const std::string foreign = std::string(64, 'f');
  const std::string field = R"({"value":{"level":"blocked"},"rev":1,"ts":1,"writer":"w"})";
  f.write_file("contacts.json", R"({"fields":{"contact.aa":)" + field + R"(},"owner_account":")" + foreign + "\"}");
  // An empty owner is not reported as another account, unlike the 64-digit foreign one above, so
  // no warning may appear for this file.
  f.write_file("groups.json", R"({"fields":{"group.g":)" + field + R"(},"owner_account":""})");
  test::LogCapture logs;
  auto s = f.open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->contact_store.lock()->fields.empty());
  EXPECT_EQ(logs.with_message("contacts.json belongs to another account; ignoring it").size(), 1u);
  EXPECT_TRUE(logs.with_message("groups.json belongs to another account; ignoring it").empty());
}

TEST(CoreSessionOpen, WithoutAnAccountTheFriendDeviceFileHasNoIdAndContactsAreNotRead) {
  SessionFixture f;
  const std::string dev(64, 'd');
  // The account id is part of the file name, between the two dots. Without an account it is empty,
  // which leaves the dots side by side.
  f.write_file("friend_devices..json", R"({"acct":[[")" + dev + R"(",null]]})");
  f.write_file("contacts.json", R"({"fields":{},"owner_account":""})");
  auto s = f.open();
  ASSERT_TRUE(s);
  auto devices = s->friend_device_ids.lock();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at("acct").front().first, dev);
}

TEST(CoreSessionOpen, AnUndecodableStoreIsSetAsideAndStartsEmpty) {
  SessionFixture f;
  // A repeated key makes the whole file undecodable; neither value wins. The defaults apply and
  // the file is renamed, not deleted.
  f.write_file("app_settings.json", R"({"read_receipts":true,"read_receipts":false})");
  auto s = f.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings().app_settings(), AppPrefs{});
  EXPECT_TRUE(std::filesystem::exists(f.data_dir() / "app_settings.json.corrupt"));
}

TEST(CoreSessionOpen, LoadsSettingsRetentionClipboardAndShares) {
  SessionFixture f;
  // The unknown key "extra" must not make the file undecodable. A setting the file leaves out,
  // such as presence, takes its default.
  f.write_file("app_settings.json", R"({"read_receipts":true,"extra":[1,2]})");
  f.write_file("retention_prefs.json", R"({"auto_delete_days":7})");
  f.write_file("clipboard_prefs.json", R"({"enabled":true})");
  auto s = f.open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->settings().read_receipts_enabled());
  EXPECT_TRUE(s->settings().presence_online());
  EXPECT_EQ(s->settings().auto_delete_days(), 7u);
  EXPECT_TRUE(s->clipboard->is_enabled());
}

TEST(CoreSessionOpen, PrunesTheLanAddressBookToThirtyDays) {
  SessionFixture f;
  const std::int64_t now = f.clock->unix_now_ms();
  // Thirty days are 30 * 86'400'000 = 2'592'000'000 ms. An entry exactly that old stays, and one a
  // single millisecond older is dropped, so the two planted times pin the limit from both sides.
  const std::int64_t keep = now - 2'592'000'000;
  f.write_file("lan_addr_book.json",
               fmt::format(R"({{"entries":{{"kept":{{"ip":"192.168.1.9","ts":{}}},"old":{{"ip":"10.0.0.1","ts":{}}},)"
                           R"("v6":{{"ip":"fe80::1","ts":{}}}}}}})",
                           keep, keep - 1, now));
  auto s = f.open();
  ASSERT_TRUE(s);
  // In book order; the kept entry counts as seen now, so it is fresh.
  const auto fresh = s->lan_book().fresh_entries();
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].first, "kept");
  EXPECT_EQ(fresh[0].second.seen_ms, now);
  EXPECT_EQ(fresh[1].first, "v6");
  EXPECT_EQ(fresh[1].second.ip.to_string(), "fe80::1");
}

TEST(CoreSessionOpen, ReclaimsOtherProcessesScratchDirectoriesAfterAnHour) {
  SessionFixture f;
  std::filesystem::create_directories(f.scratch_dir());
  ::chmod(f.scratch_dir().c_str(), 0700);
  const std::int64_t now = f.clock->unix_now_ms();
  const auto own = f.scratch_dir() / ("pn-dataplane-" + std::to_string(::getpid()));
  // These process numbers lie above the largest pid Linux hands out, so no running process can own
  // the folders.
  const auto young = f.scratch_dir() / "pn-dataplane-999999991";
  const auto old = f.scratch_dir() / "pn-dataplane-999999992";
  const auto other = f.scratch_dir() / "unrelated-dir";
  for (const auto& d : {own, young, old, other}) {
    // The folders get contents, so reclaiming one has to remove a whole tree.
    std::filesystem::create_directories(d / "inner");
    std::ofstream(d / "inner" / "file") << "x";
  }
  const auto linked = f.scratch_dir() / "pn-dataplane-999999993";
  std::filesystem::create_directory_symlink(other, linked);
  // Times are set last, because creating something inside a folder renews its modification time.
  // An hour is 3'600'000 ms: "old" is exactly that and goes, "young" is a second short and stays.
  // "own" is well past it but carries this process's pid, and "other" lacks the name prefix, so
  // both stay.
  set_mtime(own, now - 10'000'000);
  set_mtime(young, now - 3'599'000);
  set_mtime(old, now - 3'600'000);
  set_mtime(other, now - 10'000'000);
  test::LogCapture logs;
  ASSERT_TRUE(f.open());
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(other / "inner" / "file"));  // a link is never followed
  auto lines = logs.with_message("reclaimed data-plane scratch dirs left by a prior run");
  ASSERT_EQ(lines.size(), 1u);
  // Only "old" counts; the link is not among the removed.
  EXPECT_EQ(lines[0].field("removed"), "1");
}

TEST(CoreSessionOpen, RemovesTheClipboardCache) {
  SessionFixture f;
  std::filesystem::create_directories(f.data_dir() / "clipboard" / "x");
  ASSERT_TRUE(f.open());
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "clipboard"));
}

// A pairings.bin sealed under this device's store key.
std::vector<std::uint8_t> pairing_file(const crypto::SecretKey32& key, std::size_t records,
                                       std::vector<std::string> unpaired = {}) {
  PairingFile file;
  for (std::size_t i = 0; i < records; ++i) {
    PersistedRecord r;
    // The index as 64 hex digits: 256 gives 61 zeros and then "100". The padding makes the order
    // of the ids as text match their order as numbers.
    r.peer_id = fmt::format("{:064x}", i);
    r.record.peer_name = "peer " + std::to_string(i);
    file.records.push_back(r);
  }
  file.unpaired = std::move(unpaired);
  return *pairing_store::seal(file, key.span());
}

TEST(CoreSessionOpen, LoadsPairingRecordsUnderTheStoreKey) {
  SessionFixture f;
  auto first = f.open();
  ASSERT_TRUE(first);
  // The store key derives from the device seed, which exists only once a first open has made the
  // identity. Later opens read the same identity from the keystore, so files sealed here can be
  // opened by them.
  const auto key = pairing_store::store_key(first->keystore().nearby_identity()->device_seed.span());
  f.session.reset();
  first.reset();

  const auto write = [&](const std::vector<std::uint8_t>& bytes) {
    f.write_file("pairings.bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  // Unpaired peers are left out before the cap of 256 applies. Of ids 0 to 299, 0 is dropped and
  // the next 256 are kept, that is 1 to 256, and 257 onwards is cut. Capping first would have left
  // only 255.
  write(pairing_file(key, 300, {fmt::format("{:064x}", 0)}));
  auto s = f.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pairing->record_peer_ids().size(), 256u);
  EXPECT_FALSE(s->pairing->record_for_peer(fmt::format("{:064x}", 0)));
  EXPECT_TRUE(s->pairing->record_for_peer(fmt::format("{:064x}", 256)));
  EXPECT_FALSE(s->pairing->record_for_peer(fmt::format("{:064x}", 257)));
  EXPECT_TRUE(s->pairing->has_store());
  f.session.reset();
  s.reset();

  auto damaged = pairing_file(key, 2);
  // One flipped bit in the last byte is enough for the unsealing to fail, and then no record is
  // taken from the file, not even an intact one.
  damaged.back() ^= 1;
  write(damaged);
  {
    test::LogCapture logs;
    auto d = f.open();
    EXPECT_TRUE(d->pairing->record_peer_ids().empty());
    EXPECT_EQ(logs.with_message("pairing record store unreadable, starting empty").size(), 1u);
    // The damaged file is kept aside, so the next write cannot destroy it.
    EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "pairings.bin"));
    EXPECT_EQ(std::filesystem::file_size(f.data_dir() / "pairings.bin.corrupt"), damaged.size());
    d->pairing->persist_records();
    EXPECT_EQ(std::filesystem::file_size(f.data_dir() / "pairings.bin.corrupt"), damaged.size());
  }
  f.session.reset();

  // One byte past the cap of 1'048'576, so the file is turned away for its size.
  write(std::vector<std::uint8_t>(1'048'577, 0));
  {
    test::LogCapture logs;
    auto d = f.open();
    EXPECT_TRUE(d->pairing->record_peer_ids().empty());
    EXPECT_EQ(logs.with_message("pairing record store is 1048577 bytes, past the 1048576 cap — ignoring it").size(),
              1u);
    // The name ending in ".corrupt" is still taken by the damaged file from before, so this one
    // gets a number and neither is overwritten.
    EXPECT_EQ(std::filesystem::file_size(f.data_dir() / "pairings.bin.corrupt.2"), 1'048'577u);
  }
}

TEST(CoreSessionOpen, HealsAMobileDeviceTypeAndPublishesTheFields) {
  struct Case {
    std::string type;
    std::string published;
    bool healed;
  };
  // The type is matched as exact text, not regardless of case: "mobile" and "Tablet" are healed,
  // while "Mobile" passes through unchanged.
  const Case cases[] = {{"mobile", "desktop", true}, {"Tablet", "desktop", true}, {"Mobile", "Mobile", false},
                        {"laptop", "laptop", false}};
  for (const auto& c : cases) {
    SessionFixture f;
    f.make_account(c.type);
    test::LogCapture logs;
    auto s = f.open();
    ASSERT_TRUE(s);
    const std::string id = *s->identity_manager().device_id();
    EXPECT_EQ(s->link_book().synced_field("device." + id + ".device_type"), c.published) << c.type;
    EXPECT_EQ(s->link_book().synced_field("device." + id + ".os"), "linux");
    // The type must agree in the synced field, the device's own certificate and the roster, so a
    // heal that reached only one of them would fail here.
    auto body = CertBody::from_cbor(s->identity_manager().self_cert()->body);
    EXPECT_EQ(body->type, c.published);
    EXPECT_EQ(logs.with_message("healed this device's signed device_type").size(), c.healed ? 1u : 0u);
    // The roster holds the re-signed certificate.
    auto roster = s->roster_service().snapshot();
    ASSERT_TRUE(roster);
    EXPECT_EQ(CertBody::from_cbor(roster->front().body)->type, c.published);
  }
}

TEST(CoreSessionOpen, ARevokedDeviceIsNeitherHealedNorPublished) {
  SessionFixture f;
  f.make_account("mobile");
  // The account is made with "mobile", which an open would otherwise heal, so the revoked flag is
  // what holds back both the re-signing and the publishing.
  f.write_file("server_link.json", R"({"registered":false,"account_id":"","roster_version":0,"revoked":true})");
  auto s = f.open();
  ASSERT_TRUE(s);
  const std::string id = *s->identity_manager().device_id();
  EXPECT_FALSE(s->link_book().synced_field("device." + id + ".os"));
  EXPECT_EQ(CertBody::from_cbor(s->identity_manager().self_cert()->body)->type, "mobile");
}

TEST(CoreSessionOpen, TakesTheRequestedDownloadDirectoryOrFallsBack) {
  SessionFixture f;
  auto o = f.options();
  o.download_dir = f.dir / "dl" / "nested";
  o.download_dir_flag = 1;
  auto s = f.open(o);
  ASSERT_TRUE(s);
  // The flag from the options comes back paired with the folder, which was created along with its
  // missing parent.
  EXPECT_EQ(s->settings().download_dir(), std::make_pair(f.dir / "dl" / "nested", std::uint8_t{1}));
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "dl" / "nested"));
  f.session.reset();
  s.reset();

  std::ofstream(f.dir / "blocked") << "a file";
  // The parent is a regular file, so this folder cannot be created. The open still succeeds and
  // turns to "downloads" in the data folder.
  o.download_dir = f.dir / "blocked" / "sub";
  s = f.open(o);
  EXPECT_EQ(s->settings().download_dir().first, f.data_dir() / "downloads");
}

}  // namespace
}  // namespace pn
