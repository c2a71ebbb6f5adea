/*
 * Pins the exact JSON text of the stored record types, in both directions. The tests decode
 * literal text with read, compare fields or the exact error message, and compare the output of
 * write byte for byte, so key order and the form of unset values are part of the format. They also
 * fix which fields may be absent, which accept null, and that some records can be read from an
 * array of their values in order.
 */
#include "domain/record/stores.hpp"

#include <gtest/gtest.h>

#include "domain/record/record.hpp"

namespace pn {
namespace {

using record::read;
using record::write;

// Returns ok when the text decodes, so one comparison covers both success and the exact message of
// a failure.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read<T>(text);
  return r ? "ok" : r.error().message;
}

// The hashes and the id each get their own fill byte, so two swapped fields would show in the
// written text. With text false, kind keeps its default and the expected JSON has no kind key.
FileMeta file_meta(bool text) {
  FileMeta m;
  if (text) m.kind = "text";
  m.file_name = "a.txt";
  m.size = 5;
  m.sha256.fill(1);
  m.block_hashes = {Hash32{}};
  m.block_hashes[0].fill(2);
  m.merkle_root.fill(3);
  m.block_size = 4194304;
  m.file_id.fill(4);
  return m;
}

std::string nums(int n, int v) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(v);
  }
  return s + "]";
}

TEST(Stores, AppSettings) {
  auto empty = read<AppPrefs>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AppPrefs{});
  EXPECT_FALSE(empty->auto_lock_minutes);
  EXPECT_TRUE(empty->presence_online);
  EXPECT_FALSE(empty->read_receipts);
  EXPECT_FALSE(empty->pin);
  // Unset optionals are written as null rather than left out.
  EXPECT_EQ(write(*empty), R"({"auto_lock_minutes":null,"presence_online":true,"read_receipts":false,"pin":null})");

  auto with_pin = read<AppPrefs>(R"({"pin":{"salt":"s","hash":"h"},"auto_lock_minutes":5})");
  ASSERT_TRUE(with_pin);
  ASSERT_TRUE(with_pin->pin);
  // failures and locked_until may be absent and start at zero, but write then puts them in the
  // text.
  EXPECT_EQ(with_pin->pin->failures, 0u);
  EXPECT_EQ(with_pin->pin->locked_until, 0);
  EXPECT_EQ(write(*with_pin),
            R"({"auto_lock_minutes":5,"presence_online":true,"read_receipts":false,)"
            R"("pin":{"salt":"s","hash":"h","failures":0,"locked_until":0}})");
  EXPECT_FALSE(read<AppPrefs>(R"({"pin":null})")->pin);
  EXPECT_EQ(error_of<AppPrefs>(R"({"pin":{"hash":"h"}})"), "missing field `salt`");
  // A field with a default may be absent but still refuses null; only the optional ones, such as
  // pin, take it.
  EXPECT_EQ(error_of<AppPrefs>(R"({"presence_online":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of<AppPrefs>(R"({"auto_lock_minutes":-5})"), "invalid value: integer `-5`, expected u32");

  // The array form of a PinRecord: two texts are salt and hash; one is too few.
  auto arr = read<AppPrefs>(R"({"pin":["s","h"]})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->pin, (PinRecord{"s", "h", 0, 0}));
  EXPECT_EQ(error_of<AppPrefs>(R"({"pin":["s"]})"), "invalid length 1, expected struct PinRecord with 4 elements");
}

TEST(Stores, PendingSends) {
  PendingSends sends;
  sends["offer-1"] = PendingSend{"acct", "hint", {{file_meta(false), "/tmp/a.txt"}}, std::nullopt, 3};
  sends["offer-2"] = PendingSend{"acct", "hint2", {{file_meta(true), "/tmp/b.txt"}}, "dev", 4};
  // The part of a file's JSON after the optional kind, shared by both entries so that they differ
  // only where the test means them to.
  const std::string meta_tail = R"("file_name":"a.txt","size":5,"sha256":)" + nums(32, 1) + R"(,"block_hashes":[)" +
                                nums(32, 2) + R"(],"merkle_root":)" + nums(32, 3) +
                                R"(,"block_size":4194304,"file_id":)" + nums(16, 4) + "}";
  const std::string expected = R"({"offer-1":{"to_account":"acct","session_hint":"hint","files":[[{)" + meta_tail +
                               R"(,"/tmp/a.txt"]],"target_device":null,"seq":3},)" +
                               R"("offer-2":{"to_account":"acct","session_hint":"hint2","files":[[{"kind":"text",)" +
                               meta_tail + R"(,"/tmp/b.txt"]],"target_device":"dev","seq":4}})";
  EXPECT_EQ(write(sends), expected);
  auto back = read<PendingSends>(expected);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, sends);
  EXPECT_TRUE(back->at("offer-2").files[0].first.is_text());

  // The phase key is not a field of PendingSend and is ignored, while target_device and seq fall
  // back to their defaults. files has no such fallback, as the error below shows.
  auto minimal = read<PendingSend>(R"({"to_account":"a","session_hint":"h","files":[],"phase":"Settled"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->target_device);
  EXPECT_EQ(minimal->seq, 0u);
  EXPECT_EQ(error_of<PendingSend>(R"({"to_account":"a","session_hint":"h"})"), "missing field `files`");
  // The array form of the five values.
  auto arr = read<PendingSend>(R"(["a","h",[],null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->to_account, "a");
}

TEST(Stores, FixedSizeBytesInFileMeta) {
  // Builds a FileMeta that is valid except for the sha256 text passed in, so an error can come
  // only from that field.
  auto with = [](std::string sha) {
    return R"({"file_name":"f","size":1,"sha256":)" + sha + R"(,"block_hashes":[],"merkle_root":)" + nums(32, 0) +
           R"(,"block_size":1,"file_id":)" + nums(16, 0) + "}";
  };
  // Both limits are tested from each side: 255 fits in a byte and 256 does not, and 31 or 33
  // elements are refused rather than padded or cut.
  EXPECT_EQ(error_of<FileMeta>(with(nums(32, 255))), "ok");
  EXPECT_EQ(error_of<FileMeta>(with(nums(31, 0))), "invalid length 31, expected an array of length 32");
  EXPECT_EQ(error_of<FileMeta>(with(nums(33, 0))), "invalid length 33, expected an array of length 32");
  EXPECT_EQ(error_of<FileMeta>(with(nums(32, 256))), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of<FileMeta>(with(nums(32, -1))), "invalid value: integer `-1`, expected u8");
}

TEST(Stores, AnsweredOffers) {
  AnsweredOffers answers{{"o1", {true, AnswerPhase::PendingServer}}, {"o2", {false, AnswerPhase::Settled}}};
  const std::string text = R"({"o1":{"accept":true,"phase":"PendingServer"},"o2":{"accept":false,"phase":"Settled"}})";
  EXPECT_EQ(write(answers), text);
  EXPECT_EQ(read<AnsweredOffers>(text).value(), answers);
  // A variant can also be given as an object with its name as the key and null as the value.
  auto obj = read<AnsweredOffer>(R"({"accept":true,"phase":{"Settled":null}})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->phase, AnswerPhase::Settled);
  EXPECT_EQ(read<AnsweredOffer>(R"([false,"Settled"])").value(), (AnsweredOffer{false, AnswerPhase::Settled}));
  // Variant names are matched with case, so settled is not Settled.
  EXPECT_EQ(error_of<AnsweredOffer>(R"({"accept":true,"phase":"settled"})"),
            "unknown variant `settled`, expected `PendingServer` or `Settled`");
  EXPECT_EQ(error_of<AnsweredOffer>(R"({"accept":true})"), "missing field `phase`");
}

TEST(Stores, ClipboardPrefsAndShares) {
  EXPECT_EQ(write(ClipboardPrefs{true}), R"({"enabled":true})");
  EXPECT_TRUE(read<ClipboardPrefs>(R"({"enabled":true})")->enabled);
  // These fail to decode; the store then falls back to sharing off.
  EXPECT_EQ(error_of<ClipboardPrefs>("{}"), "missing field `enabled`");
  EXPECT_EQ(error_of<ClipboardPrefs>(R"({"enabled":null})"), "invalid type: null, expected a boolean");

  // An unknown key is skipped, and without shares the list is empty instead of an error.
  auto none = read<ShareStore>(R"({"owner_account":"x"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->shares.empty());
  auto one = read<ShareStore>(R"({"shares":[{"share_id":"s","names":["a","b"],"expires_ms":9,"revoked":false}]})");
  ASSERT_TRUE(one);
  // sizes may be missing from the text, so its length need not match names.
  EXPECT_TRUE(one->shares.at(0).sizes.empty());
  one->shares[0].sizes = {1, 2};
  EXPECT_EQ(write(*one),
            R"({"shares":[{"share_id":"s","names":["a","b"],"sizes":[1,2],"expires_ms":9,"revoked":false}]})");
  EXPECT_EQ(error_of<ShareStore>(R"({"shares":[{"share_id":"s","names":[],"expires_ms":-1,"revoked":false}]})"),
            "invalid value: integer `-1`, expected u64");
}

TEST(Stores, VersionedFieldKeepsAnyValue) {
  // Key b comes before a and must stay there, so the value has to keep insertion order. rev is the
  // largest unsigned 64-bit number, which would lose digits if it passed through a double, and ts
  // is signed.
  const std::string text = R"({"value":{"b":[1,"x"],"a":null},"rev":18446744073709551615,"ts":-5,"writer":"d"})";
  auto f = read<VersionedField>(text);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->rev, 18446744073709551615u);
  EXPECT_EQ(write(*f), text);
  EXPECT_EQ(error_of<VersionedField>(R"({"rev":1,"ts":1,"writer":"d"})"), "missing field `value`");
  // A repeated key is an error even though the first rev was good; the last one does not win.
  EXPECT_EQ(error_of<VersionedField>(R"({"value":1,"rev":1,"ts":1,"writer":"d","rev":2})"), "duplicate field `rev`");
}

}  // namespace
}  // namespace pn
