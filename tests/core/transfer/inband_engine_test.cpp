#include "transfer/inband_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/merkle.hpp"
#include "support/sealed_frames.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

std::shared_ptr<transfer::InbandEngine> engine_in(const std::filesystem::path& dir, const test::SealedSource& s) {
  transfer::InbandEngine::Options o;
  o.partial_dir = dir;
  o.session_id = s.session;
  o.transfer_key = s.key;
  auto e = transfer::InbandEngine::create(std::move(o));
  EXPECT_TRUE(e);
  return *e;
}

TEST(InbandEngine, ARepeatedPrepareGivesTheSameTokensAndOpensNothingNew) {
  test::TempDir dir;
  auto a = test::sealed_source(3000, 1024, 1);
  auto b = test::sealed_source(10, 1024, 2);
  auto engine = engine_in(dir / "p", a);
  transfer::PrepareUploadBody body{"", "", {desc_of(a), desc_of(b)}};
  auto first = engine->prepare(body);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);
  ASSERT_TRUE(engine->upload({a.file_id, 0, {}, a.frames(0, 1)}).answer);
  auto second = engine->prepare(body);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(engine->file_progress(a.file_id)->committed, 1u);  // the state was not reopened
  EXPECT_FALSE(engine->file_progress(test::sealed_source(1, 1, 9).file_id));
}

TEST(InbandEngine, PartialFilesLiveInAnOwnerOnlyScratchDirectory) {
  test::TempDir dir;
  auto a = test::sealed_source(100, 1024, 1);
  const auto partial = transfer::inband_partial_dir(dir.path(), a.session);
  EXPECT_EQ(partial.parent_path().filename().string(), fmt::format("pn-dataplane-{}", ::getpid()));
  auto engine = engine_in(partial, a);
  ASSERT_TRUE(engine->prepare({"", "", {desc_of(a)}}));
  for (auto p : {partial.parent_path(), partial}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat st{};
  ASSERT_EQ(::stat(engine->partial_path(a.file_id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InbandEngine, PrepareFailuresKeepTheFilesPreparedBeforeThem) {
  test::TempDir dir;
  auto a = test::sealed_source(100, 1024, 1);
  auto engine = engine_in(dir / "p", a);
  auto bad = desc_of(test::sealed_source(100, 1024, 3));
  bad.sha256 = "zz";
  auto r = engine->prepare({"", "", {desc_of(a), bad}});
  EXPECT_EQ(r.error(), "bad-sha256");
  EXPECT_TRUE(engine->file_progress(a.file_id));
}

TEST(InbandEngine, WithoutAPartialDirectoryOrWithTooManyFilesPrepareRefuses) {
  auto a = test::sealed_source(100, 1024, 1);
  transfer::InbandEngine::Options o;
  auto none = transfer::InbandEngine::create(std::move(o));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->prepare({"", "", {desc_of(a)}}).error(),
            "prepare-over-channel not supported (out-of-band handler)");
  std::vector<transfer::FileDesc> many(4097, desc_of(a));
  EXPECT_EQ((*none)->prepare({"", "", many}).error(), "prepare: too many offered files");
}

TEST(PrepareLimits, TheCapsThemselvesPass) {
  transfer::FileDesc f;
  f.file_name = std::string(255, 'n');
  f.block_hashes.resize(1'048'576);
  std::vector<transfer::FileDesc> files(4096);
  files[0] = f;
  EXPECT_TRUE(transfer::check_prepare_limits(files));
  files[1].file_name = std::string(256, 'n');
  files[2].block_hashes.resize(1'048'577);
  EXPECT_EQ(transfer::check_prepare_limits(files).error(), "prepare: file name too long");
  files[1].file_name.clear();
  EXPECT_EQ(transfer::check_prepare_limits(files).error(), "prepare: too many block hashes");
}

TEST(ParseOfferedFiles, DecodesEitherCaseAndNamesTheFirstBadField) {
  auto a = test::sealed_source(100, 1024, 0xab);
  auto d = desc_of(a);
  d.file_id = encoding::to_hex(a.file_id);
  for (auto& c : d.file_id) c = static_cast<char>(std::toupper(c));
  d.kind = "text";
  auto ok = transfer::parse_offered_files({d});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].file_id, a.file_id);
  EXPECT_FALSE((*ok)[0].is_text);
  const std::pair<std::function<void(transfer::FileDesc&)>, std::string> cases[] = {
      {[](auto& f) { f.file_id += "0"; }, "prepare: bad file_id"},
      {[](auto& f) { f.sha256 = f.sha256.substr(2); }, "prepare: bad sha256"},
      {[](auto& f) { f.merkle_root[0] = 'g'; }, "prepare: bad merkle_root"},
      {[](auto& f) { f.block_hashes[0] = "00"; }, "prepare: bad block hash"},
      {[](auto& f) { f.file_id = "x"; f.sha256 = "y"; }, "prepare: bad file_id"},
  };
  for (const auto& [change, text] : cases) {
    auto f = desc_of(a);
    change(f);
    EXPECT_EQ(transfer::parse_offered_files({f}).error(), text);
  }
}

class FakeOutOfBand final : public transfer::OutOfBandHandler {
 public:
  std::optional<transfer::BlockProgress> progress(const transfer::DelegateContext&, const FileId16&) override {
    return transfer::BlockProgress{1, 2, 3, 4};
  }
  Result<std::string> prepare_file(const transfer::DelegateContext& ctx, const std::array<std::uint8_t, 32>& pub,
                                   const NearbyFileDesc& file) override {
    EXPECT_EQ(ctx[0], 0x42);
    EXPECT_EQ(pub[0], 0xff);
    if (file.file_name == "refused") return fail(ErrorKind::Protocol, "no");
    return "tok-" + file.file_name + (file.is_text ? "-text" : "");
  }
  transfer::Answer upload(const transfer::DelegateContext&, const FileId16&, const std::string& text, std::uint64_t offset,
                          std::span<const std::uint8_t>) override {
    return std::unexpected(text + std::to_string(offset));
  }
  transfer::Answer stream_begin(const transfer::DelegateContext&, const transfer::StreamBeginRequest&) override {
    return {};
  }
  std::uint64_t pass_through_one(const transfer::DelegateContext& ctx, std::uint64_t arg) override {
    return ctx[0] + arg;
  }
  std::uint64_t pass_through_pair(std::uint64_t first, std::uint64_t second) override { return first * second; }
  std::expected<std::filesystem::path, std::string> finalize(const transfer::DelegateContext&,
                                                             const FileId16& file) override {
    if (file[0] == 9) return std::unexpected("sha256-mismatch");
    return std::filesystem::path("/placed");
  }
};

TEST(InbandEngine, AnOutOfBandHandlerServesEveryRequest) {
  test::TempDir dir;
  auto a = test::sealed_source(100, 1024, 1);
  transfer::InbandEngine::Options o;
  o.partial_dir = dir / "never";
  o.out_of_band = std::make_shared<FakeOutOfBand>();
  o.delegate_context.fill(0x42);
  auto engine = *transfer::InbandEngine::create(std::move(o));
  std::array<std::uint8_t, 32> pub{};
  pub.fill(0xff);
  auto d = desc_of(a, "x");
  d.kind = "text";
  auto ok = engine->prepare({"", encoding::base64url_encode(pub), {d}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(d.file_id), "tok-x-text");
  EXPECT_EQ(engine->prepare({"", "short", {d}}).error(), "bad-session-pub-key");
  auto refused = desc_of(a, "refused");
  EXPECT_EQ(engine->prepare({"", encoding::base64url_encode(pub), {refused}}).error(), "protocol error: no");
  EXPECT_EQ(engine->upload({a.file_id, 7, "env", {}}).answer.error(), "env7");
  EXPECT_TRUE(engine->stream_begin({a.file_id, 0, {}}));
  EXPECT_EQ(engine->file_progress(a.file_id), (transfer::BlockProgress{1, 2, 3, 4}));
  EXPECT_EQ(engine->pass_through_one(1), 0x43u);  // with the delegate context
  EXPECT_EQ(engine->pass_through_pair(6, 7), 42u);
  EXPECT_EQ(*engine->finalize_file(a.file_id), "/placed");
  EXPECT_EQ(engine->finalize_file(test::sealed_source(1, 1, 9).file_id).error().message(), "sha256-mismatch");
  EXPECT_TRUE(std::filesystem::exists(dir / "never"));
}

TEST(InbandEngine, WithoutAnOutOfBandHandlerThePassThroughsAnswerZero) {
  test::TempDir dir;
  auto a = test::sealed_source(10, 1024, 1);
  auto engine = engine_in(dir / "p", a);
  EXPECT_EQ(engine->pass_through_one(5), 0u);
  EXPECT_EQ(engine->pass_through_pair(6, 7), 0u);
  EXPECT_EQ(engine->finalize_file(a.file_id).error().message(), "unknown file " + encoding::to_hex(a.file_id));
}

}  // namespace
}  // namespace pn
