// The app PIN: the Argon2id tag against an independent implementation, the
// length rule, and the verification's counting and lockout on a manual
// clock over the settings service and its file.
#include "session/settings/app_pin.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "session/settings/settings_service.hpp"
#include "support/failing_storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::settings {
namespace {

// Counts the settings notices and ignores the other two. The count lets a test show that verifying
// a PIN does not report a settings change.
struct Quiet final : SettingsContext {
  void settings_changed() override { ++changed; }
  void presence_switched(bool) override {}
  void history_changed() override {}
  int changed = 0;
};

// A started service over a temporary directory, with storage that can be told to fail and a clock
// that moves when told to. The service is declared last because it is built from the members above
// it.
struct AppPinRig {
  test::TempDir dir;
  std::shared_ptr<Quiet> ctx = std::make_shared<Quiet>();
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  SettingsService service{ctx, storage, dir.path(), std::make_shared<TransferHistoryStore>(), clock};
  AppPinRig() { service.start(); }
  // A copy of the PIN state at the moment of the call, so call it again after each try. A PIN must
  // have been set: the optional is unwrapped without a check.
  PinRecord pin() { return *service.app_settings().pin; }
  // The raw text on disk, to be compared with what the settings in memory would be written as.
  std::string file() const {
    std::ifstream in(dir / "app_settings.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The same sixteen bytes as bytes(range(16)) in the reference call below, without which the tags
// could not be compared.
std::vector<std::uint8_t> salt_0_to_15() {
  std::vector<std::uint8_t> salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

TEST(AppPin, TheTagIsArgon2idAsAnotherImplementationComputesIt) {
  // python3-argon2: argon2.low_level.hash_secret_raw(b"1234", bytes(range(16)),
  // time_cost=2, memory_cost=19456, parallelism=1, hash_len=32, type=Type.ID).hex()
  auto tag = derive_pin_hash("1234", salt_0_to_15());
  ASSERT_TRUE(tag) << tag.error().display();
  EXPECT_EQ(*tag, "fd2f78617f352bccb028644658898796b04bbedaa07d06ee028bbf0fef35f068");
  EXPECT_NE(*derive_pin_hash("1235", salt_0_to_15()), *tag);
  // Argon2 takes no salt shorter than eight bytes, so seven makes the derivation itself fail, and
  // the error must come back instead of a tag.
  auto short_salt = derive_pin_hash("1234", std::vector<std::uint8_t>(7));
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error().kind(), ErrorKind::Internal);
  EXPECT_TRUE(short_salt.error().message().starts_with("app pin kdf: ")) << short_salt.error().message();
}

TEST(AppPin, ComparisonNeedsEqualLengthAndEveryByte) {
  // The unequal pairs differ in the last byte, in the first byte, or in length alone, where one is
  // a prefix of the other. Two empty strings count as equal.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {{"abcd", "abcd", true}, {"abcd", "abce", false}, {"xbcd", "abcd", false},
               {"abc", "abcd", false}, {"", "", true},          {"", "a", false}};
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AppPin, ANewPinCountsItsLengthInUtf8BytesAndGetsAFreshSalt) {
  // One character of two bytes. Thirty-two of them make 64 bytes and are taken; thirty-three make
  // 66 bytes and are refused, although that is well under 64 characters.
  const std::string e_acute = "\xc3\xa9";
  std::string two_byte_32, two_byte_33;
  for (int i = 0; i < 32; ++i) two_byte_32 += e_acute;
  two_byte_33 = two_byte_32 + e_acute;
  const struct {
    std::string pin;
    bool taken;
  } cases[] = {{"123", false}, {"1234", true}, {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
               {two_byte_32, true}, {two_byte_33, false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin.size());
    auto r = new_pin_record(c.pin);
    if (!c.taken) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message(), "app PIN must be 4..=64 characters");
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    // Thirty-two hex digits, that is a salt of sixteen bytes.
    EXPECT_EQ(r->salt.size(), 32u);
    // The tag is derived from the decoded salt, not from its hex text, so the record holds what a
    // later check needs besides the PIN.
    EXPECT_EQ(r->hash, *derive_pin_hash(c.pin, *encoding::from_hex(r->salt)));
    EXPECT_EQ(r->failures, 0u);
    EXPECT_EQ(r->locked_until, 0);
  }
  auto a = new_pin_record("1234"), b = new_pin_record("1234");
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->hash, b->hash);
}

TEST(AppPin, TheLockoutDoublesFromTheSixthFailureUpToFifteenMinutes) {
  // The wait is 30 seconds at the sixth failure and doubles from there: 480 at the tenth, then 960
  // at the eleventh, which is cut to 900. The two large counts make sure the doubling does not
  // overflow and yield a short wait.
  const struct {
    std::uint32_t failures;
    std::int64_t wait;
  } rows[] = {{1, 0}, {5, 0}, {6, 30}, {7, 60}, {8, 120}, {9, 240}, {10, 480}, {11, 900}, {40, 900}, {UINT32_MAX, 900}};
  for (const auto& r : rows) {
    const std::int64_t until = lockout_until(r.failures, 1000);
    // Without a lock the result is plain 0, not the current time, so the row is compared with the
    // value itself. With a lock the time passed in, 1000, is taken off first: six failures give
    // 1030.
    EXPECT_EQ(r.wait == 0 ? until : until - 1000, r.wait) << r.failures;
  }
}

TEST(AppPin, FiveWrongTriesAnswerFalseTheSixthLocksAndTheRightOneClearsBoth) {
  AppPinRig rig;
  auto none = rig.service.verify_app_pin("1234");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "app-pin-not-set: no app PIN on this device");
  ASSERT_TRUE(rig.service.set_app_pin(*new_pin_record("2468")));
  // Taken after the PIN is set, so that any notice from the setting is not blamed on the
  // verifications.
  const int notices = rig.ctx->changed;

  for (std::uint32_t i = 1; i <= 5; ++i) {
    auto r = rig.service.verify_app_pin("0000");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(*r);
    EXPECT_EQ(rig.pin().failures, i);
    EXPECT_EQ(rig.pin().locked_until, 0);
  }
  const std::int64_t now = rig.clock->unix_now_ms() / 1000;
  auto sixth = rig.service.verify_app_pin("0000");
  ASSERT_TRUE(sixth);
  EXPECT_FALSE(*sixth);
  EXPECT_EQ(rig.pin().locked_until, now + 30);
  // Counted and stored before the check.
  EXPECT_EQ(rig.file(), record::write(rig.service.app_settings()));

  // One second into a lock of thirty, even the right PIN is refused with 29 seconds left. A try
  // made during the lock is not counted either, so the failures stay at 6 and the lock does not
  // grow.
  rig.clock->advance(std::chrono::seconds(1));
  auto locked = rig.service.verify_app_pin("2468");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(locked.error().message(), "app-pin-locked: retry in 29s");
  EXPECT_EQ(rig.pin().failures, 6u);

  // The clock now stands exactly on the end of the lock, 1 + 29 = 30 seconds after the sixth try.
  // That second is already outside the lock.
  rig.clock->advance(std::chrono::seconds(29));
  auto right = rig.service.verify_app_pin("2468");
  ASSERT_TRUE(right);
  EXPECT_TRUE(*right);
  EXPECT_EQ(rig.pin().failures, 0u);
  EXPECT_EQ(rig.pin().locked_until, 0);
  EXPECT_EQ(rig.file(), record::write(rig.service.app_settings()));
  // Verifying never tells the page its settings changed.
  EXPECT_EQ(rig.ctx->changed, notices);
  // An empty try is simply wrong.
  EXPECT_FALSE(*rig.service.verify_app_pin(""));
}

TEST(AppPin, AFailedStoreOfTheCountOnlyWarnsAndABadSaltStillCounts) {
  AppPinRig rig;
  ASSERT_TRUE(rig.service.set_app_pin(*new_pin_record("2468")));
  rig.storage->fail_writes_of("app_settings.json");
  test::LogCapture logs;
  auto r = rig.service.verify_app_pin("2468");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Two warnings from one right try: the count is stored before the check and its clearing after
  // it, and both writes fail. The answer is still true.
  EXPECT_EQ(logs.with_message("persist app pin state failed").size(), 2u);
  rig.storage->heal();

  // Keeps the length of a real salt but is not hex, so the failure comes from decoding.
  ASSERT_TRUE(rig.service.update_app_settings([](AppPrefs& p) { p.pin->salt = std::string(32, 'z'); }, false));
  auto bad = rig.service.verify_app_pin("2468");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Internal);
  EXPECT_TRUE(bad.error().message().starts_with("app pin salt decode: ")) << bad.error().message();
  // Exactly 1: the right try before cleared the count in memory although its write failed, and
  // this try was counted before its salt was decoded.
  EXPECT_EQ(rig.pin().failures, 1u);
}

}  // namespace
}  // namespace pn::settings
