/*
 * Turns pictures into avatar values and checks the result by decoding it again, then checks the
 * rules for preset ids and for storing a value. The Avatar tests write a file to a temporary
 * directory, pass it through encode_avatar_image and look at either the JPEG inside the returned
 * text or the refusal. The last test stores values through a session, since setting an avatar
 * needs an account and a working save.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "platform/image/codec.hpp"
#include "platform/posix/file_storage.hpp"
#include "session/account/avatar.hpp"
#include "support/failing_storage.hpp"
#include "support/png_writer.hpp"
#include "support/session_fixture.hpp"
#include "session/account/account_service.hpp"
#include "session/account_server/account_server.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using test::png_of;
using test::Rgba;

class Avatar : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete when its path is returned.
  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // The JPEG inside a value, decoded.
  static image::Rgb jpeg_of(const std::string& value) {
    // A value is the four characters img: followed by the JPEG in base64, hence the substr(4) here
    // and below.
    EXPECT_TRUE(value.starts_with("img:"));
    auto bytes = encoding::base64_decode(value.substr(4));
    EXPECT_TRUE(bytes);
    auto decoded = image::decode(*bytes, image::Format::Jpeg, {});
    EXPECT_TRUE(decoded) << decoded.error();
    return *decoded;
  }
  // Whether the JPEG is baseline: a SOF0 frame and no progressive SOF2.
  static bool baseline(const std::string& value) {
    auto b = *encoding::base64_decode(value.substr(4));
    bool sof0 = false;
    // A scan for byte pairs is enough here: in a JPEG's compressed data an FF byte is followed by
    // 00 or a restart marker, so C0 or C2 after it is not picture data.
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
      if (b[i] != 0xFF) continue;
      if (b[i + 1] == 0xC0) sof0 = true;
      if (b[i + 1] == 0xC2) return false;
    }
    return sof0;
  }
  Result<std::string> encode(const std::filesystem::path& p) { return avatar::encode_avatar_image(storage, p); }

  // Must stay above storage, which is built from its path; members are initialised in the order
  // they are declared.
  test::TempDir dir;
  platform::posix::FileStorage storage{dir.path()};
};

TEST_F(Avatar, ALargePictureBecomesASmallBaselineJpegOfItsCentredSquare) {
  // 2000 x 1500: red outside the centred square (x < 250 or x >= 1750), green inside.
  const auto p = write("big.png", png_of(2000, 1500, [](std::uint32_t x, std::uint32_t) {
                         return x < 250 || x >= 1750 ? Rgba{255, 0, 0} : Rgba{0, 200, 0};
                       }));
  auto v = encode(p);
  ASSERT_TRUE(v) << v.error().display();
  // The cap covers the whole text. After the prefix 4086 characters remain, and at four characters
  // for three bytes that leaves about 3060 bytes of JPEG.
  EXPECT_LE(v->size(), 4090u);
  EXPECT_TRUE(baseline(*v));
  const auto img = jpeg_of(*v);
  EXPECT_EQ(img.width, 96u);
  EXPECT_EQ(img.height, 96u);
  // Each step of 3 is one pixel. The bounds leave room for JPEG loss around the green of 200, yet
  // a strip of red at an edge would break them.
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    ASSERT_LT(img.pixels[i], 40) << "red leaked in at " << i / 3;
    ASSERT_GT(img.pixels[i + 1], 150);
  }
}

TEST_F(Avatar, TinyAndTransparentPicturesAndJpegSources) {
  auto one = encode(write("one.png", png_of(1, 1, [](auto, auto) { return Rgba{10, 20, 30}; })));
  ASSERT_TRUE(one);
  // Even a single pixel is scaled up, so each picture that fits at full size has the same 96 px
  // width.
  EXPECT_EQ(jpeg_of(*one).width, 96u);
  // Transparency is dropped, the colours kept as stored.
  auto clear = encode(write("clear.png", png_of(50, 50, [](auto, auto) { return Rgba{0, 0, 255, 0}; })));
  ASSERT_TRUE(clear);
  const auto c = jpeg_of(*clear);
  EXPECT_GT(c.pixels[2], 200);
  // A JPEG source goes through the same pipeline.
  image::Rgb src{300, 200, std::vector<std::uint8_t>(300 * 200 * 3, 128)};
  auto jpeg = image::encode_jpeg(src, 90);
  ASSERT_TRUE(jpeg);
  auto from_jpeg = encode(write("photo.jpg", *jpeg));
  ASSERT_TRUE(from_jpeg);
  EXPECT_EQ(jpeg_of(*from_jpeg).width, 96u);
}

TEST_F(Avatar, ADetailedPictureGivesUpQualityThenSize) {
  // The fixed seed gives the same noise on every run, and the generator is captured by reference
  // so that each pixel differs.
  std::mt19937 rng(7);
  auto p = write("noise.png", png_of(96, 96, [&](auto, auto) {
                   return Rgba{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                               static_cast<std::uint8_t>(rng())};
                 }));
  auto v = encode(p);
  // Noise compresses badly, so two outcomes are accepted: a picture smaller than 96 px, or a
  // refusal once the last step, 64 px at quality 30, is still too big.
  if (!v) {
    EXPECT_EQ(v.error().message(), "avatar image does not fit 4090 bytes even at 64px/quality 30");
    return;
  }
  EXPECT_LE(v->size(), 4090u);
  EXPECT_LT(jpeg_of(*v).width, 96u);  // noise does not fit at full size
}

TEST_F(Avatar, RefusalsCarryTheirTexts) {
  // Only the start of each message is compared, since the text after the colon gives the cause in
  // detail.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"empty", {}, "avatar image is empty"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, "avatar image unreadable: "},
      {"wide.png", png_of(20'000, 100, [](auto, auto) { return Rgba{}; }), "avatar image not a decodable JPEG/PNG: "},
  };
  // Cutting the file in half keeps a valid PNG start, so it gets past the check that stops plain
  // text and fails while decoding.
  auto truncated = png_of(64, 64, [](auto x, auto) { return Rgba{static_cast<std::uint8_t>(x), 0, 0}; });
  truncated.resize(truncated.size() / 2);
  cases.push_back({"cut.png", truncated, "avatar image not a decodable JPEG/PNG: "});
  for (const auto& c : cases) {
    auto r = encode(write(c.name, c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.name << ": " << r.error().message();
  }

  // 32 MiB and one byte, sparse.
  const auto big = dir / "huge.png";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 33'554'433);
  auto r = encode(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "avatar image is 33554433 bytes; max 33554432");

  auto missing = encode(dir / "nope.png");
  ASSERT_FALSE(missing);
  // A file that is not there is an Io error, unlike the refusals above, which blame the argument.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(missing.error().message().starts_with("avatar image " + (dir / "nope.png").string() + ": "));
}

TEST_F(Avatar, ADeviceOrAFifoIsRefusedAtOnce) {
  // Neither has a size to check first: /dev/zero never ends and a FIFO
  // without a writer blocks its reader for ever.
  const auto fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& p : {std::filesystem::path("/dev/zero"), fifo}) {
    // The encode runs on its own thread, so a read that blocks shows up as a timeout here.
    auto r = std::async(std::launch::async, [&] { return encode(p); });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready) << p;
    auto got = r.get();
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument) << p;
    EXPECT_EQ(got.error().message(), "avatar image " + p.string() + " is not a regular file");
  }
  // A file that grows past the limit after its size was read is still cut there.
  const auto big = dir / "growing.png";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 33'554'440);
  // With a limit of 100 the read returns 101 bytes. The extra byte tells the caller that the file
  // is over the limit, where exactly 100 would look like a file that just fits.
  auto bounded = storage.read_regular(big, 100);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), 101u);
}

TEST(AvatarPreset, IdsOfTheirForm) {
  EXPECT_EQ(*avatar::parse_preset_value("fox-2"), "preset:fox-2");
  const std::string longest(64, 'a');
  // Seven characters of prefix and the 64 allowed for an id make 71.
  EXPECT_EQ(avatar::parse_preset_value(longest)->size(), 71u);
  const std::pair<std::string, std::string> bad[] = {
      {"", R"("")"}, {std::string(65, 'a'), '"' + std::string(65, 'a') + '"'}, {"Fox", R"("Fox")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"}};
  // The message quotes the refused id and escapes quotes, backslashes and newlines, so an odd id
  // cannot break up the line.
  for (const auto& [id, shown] : bad) {
    auto r = avatar::parse_preset_value(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "avatar preset id must match [a-z0-9-]{1,64}, got " + shown);
  }
}

TEST(AvatarValue, StoresUpToTheCapAndNeedsAnAccount) {
  test::SessionFixture f;
  {
    auto s = f.open();
    EXPECT_EQ(s->account().set_avatar_value("profile.avatar", "preset:x").error().kind(), ErrorKind::NoAccount);
    f.session.reset();
  }
  f.make_account();
  auto storage = std::make_shared<test::FailingStorage>(f.data_dir());
  auto o = f.options();
  o.storage = storage;
  auto s = f.open(o);
  ASSERT_TRUE(s->account().set_avatar_value("profile.avatar", std::string(4090, 'v')));
  EXPECT_EQ(s->account_server_service().status().avatar, std::string(4090, 'v'));
  // One byte over the cap is refused, not cut short; 4090 bytes exactly were stored just above.
  auto r = s->account().set_avatar_value("profile.avatar", std::string(4091, 'v'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "avatar value is 4091 bytes; max 4090");
  ASSERT_TRUE(s->account().set_avatar_value("profile.avatar", ""));
  EXPECT_FALSE(s->link_book().synced_field("profile.avatar"));

  // A save that fails is the caller's failure.
  storage->fail_writes_of("server_link.json");
  auto failed = s->account().set_avatar_value("profile.avatar", "preset:y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write link state: No space left on device");
  storage->heal();

  const std::string own = *s->identity_manager().device_id();
  // The key is built only for a device the account knows; for any other id the error carries that
  // id as its message.
  EXPECT_EQ(*s->account().device_avatar_key(own), "device." + own + ".avatar");
  auto other = s->account().device_avatar_key(std::string(64, 'e'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::UnknownDevice);
  EXPECT_EQ(other.error().message(), std::string(64, 'e'));
}

}  // namespace
}  // namespace pn
