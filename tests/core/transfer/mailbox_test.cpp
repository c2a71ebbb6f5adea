#include "transfer/mailbox.hpp"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/mailbox.hpp"
#include "support/temp_dir.hpp"
#include "transfer/block_ingest.hpp"
#include "transfer/resume_state.hpp"

namespace pn::mailbox {
namespace {

void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

struct Recipient {
  crypto::X25519KeyPair pair = crypto::x25519_from_secret(std::array<std::uint8_t, 32>{9, 8, 7, 6, 5});
};
const crypto::Ed25519KeyPair kSender = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{42});

Result<MailboxEnvelope> build(const std::filesystem::path& path, const Recipient& r, std::optional<EnvelopeGroup> g = {},
                              std::string name = "report.pdf", bool signed_by_sender = false) {
  auto len = stat_source(path);
  if (!len) return fail(len.error());
  EnvelopeSource src;
  src.path = path;
  src.recipient_key = r.pair.public_key;
  src.filename = std::move(name);
  src.mime = "application/pdf";
  src.from_device = std::string(64, 'a');
  src.length = *len;
  src.group = std::move(g);
  if (signed_by_sender) src.signer = kSender.seed;
  return build_envelope(src);
}

TEST(MailboxEnvelope, SizesOfSmallFilesFollowTheBlockSizeRule) {
  struct Case {
    std::size_t size;
    std::uint32_t b, count;
    std::size_t block0, last_block;
  };
  const Case cases[] = {
      {1, 4096, 2, 4116, 21},
      {262'144, 262'144, 2, 262'164, 262'164},
      {262'145, 262'144, 3, 262'164, 21},
  };
  test::TempDir dir;
  const Recipient r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    write_file(dir / "src", pattern(c.size));
    auto env = build(dir / "src", r);
    ASSERT_TRUE(env) << env.error().display();
    EXPECT_EQ(env->plain_block, c.b);
    EXPECT_EQ(env->block_count, c.count);
    EXPECT_EQ(env->block_size, c.b + 20);
    EXPECT_EQ(env->block0.size(), c.block0);
    std::uint64_t wire = 0;
    crypto::Sha256 h;
    for (std::uint32_t k = 0; k < env->block_count; ++k) {
      auto block = envelope_block(*env, k);
      ASSERT_TRUE(block) << block.error().display();
      wire += block->size();
      h.update(*block);
      if (k + 1 == env->block_count) EXPECT_EQ(block->size(), c.last_block);
    }
    EXPECT_EQ(wire, env->wire_size);
    EXPECT_EQ(env->wire_size, env->block_size + c.size + 20ull * (env->block_count - 1));
    EXPECT_EQ(encoding::to_hex(h.finish()), env->envelope_hash);
    auto past = envelope_block(*env, env->block_count);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), fmt::format("block index {} out of range (block_count {})", env->block_count,
                                                  env->block_count));
  }
}

TEST(MailboxEnvelope, BlockSizeBoundsWithEmptyNames) {
  struct Case {
    std::uint64_t length;
    std::uint32_t b;  // 0: too large
  };
  const Case cases[] = {
      {262'144ull * 3741, 262'144},       {262'144ull * 3741 + 1, 1'048'576},
      {1'048'576ull * 14976, 1'048'576},  {1'048'576ull * 14976 + 1, kMaxPlainBlock},
      {4'194'284ull * 59914, kMaxPlainBlock}, {4'194'284ull * 59914 + 1, 0},
      {4096, 4096},                       {5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto b = choose_block_size(c.length, 0, 0);
    if (c.b == 0) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error(), PnError::invalid_argument("source too large for the mailbox envelope (>~512 GiB)"));
    } else {
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, c.b);
    }
  }
  // Longer names lower each bound.
  EXPECT_EQ(*choose_block_size(262'144ull * 3741, 30, 0), 262'144u);
  EXPECT_EQ(*choose_block_size(262'144ull * 3741, 31, 0), 1'048'576u);
  EXPECT_EQ(choose_block_size(0, 0, 0).error(), PnError::invalid_argument("empty source file"));
}

// The independent reader opens what the writer made; a wrong secret does not.
TEST(MailboxEnvelope, APythonReferenceOpensEveryBlock) {
  test::TempDir dir;
  const Recipient r;
  const auto data = pattern(600'000);
  write_file(dir / "src", data);
  auto env = build(dir / "src", r, EnvelopeGroup{std::string(16, 'c'), "Climbing"}, "report.pdf", true);
  ASSERT_TRUE(env) << env.error().display();
  ASSERT_EQ(env->block_count, 4u);
  std::filesystem::create_directory(dir / "blocks");
  for (std::uint32_t k = 0; k < env->block_count; ++k) write_file(dir / "blocks" / std::to_string(k), *envelope_block(*env, k));
  const auto script = std::filesystem::path(__FILE__).parent_path() / "mailbox_reference.py";
  auto run = [&](std::string_view secret_hex, const crypto::PublicKey32& sender = kSender.public_key) {
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' {} '{}' {} > '{}' 2>&1", script.string(),
                                        (dir / "blocks").string(), secret_hex, (dir / "out").string(),
                                        encoding::to_hex(sender), (dir / "log").string());
    const int status = std::system(cmd.c_str());
    const auto log = read_file(dir / "log");
    return std::pair{WEXITSTATUS(status), std::string(log.begin(), log.end())};
  };
  auto [code, log] = run(encoding::to_hex(r.pair.secret.span()));
  ASSERT_EQ(code, 0) << log;
  EXPECT_EQ(read_file(dir / "out"), data);
  EXPECT_NE(log.find(R"("keys": ["v", "session_id", "file_id", "pb", "file_size", "full_sha", "filename", "mime", )"
                     R"("block_hashes", "file_offset", "assembled_sha", "from_device", "group_id", "group_name"])"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("filename": "report.pdf")"), std::string::npos) << log;
  const std::array<std::uint8_t, 32> other{1, 2, 3};
  auto [bad, bad_log] = run(encoding::to_hex(other));
  EXPECT_EQ(bad, 2) << bad_log;
  // The proof is the sending account's: under another key it does not verify.
  auto [forged, forged_log] = run(encoding::to_hex(r.pair.secret.span()),
                                  crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{43}).public_key);
  EXPECT_EQ(forged, 4) << forged_log;
}

// What the receiver checks of the sender: the proof verifies under the
// account that wrote it, and nothing else; readers that know no proof still
// read the envelope (the proof sits inside N, after the sealed metadata).
TEST(MailboxEnvelope, TheSendersProofCoversBlockZero) {
  test::TempDir dir;
  const Recipient r;
  write_file(dir / "src", pattern(5000));
  const std::vector<crypto::SecretKey32> secrets{crypto::SecretKey32(r.pair.secret)};
  auto env = build(dir / "src", r, std::nullopt, "report.pdf", true);
  ASSERT_TRUE(env);
  auto opened = open_block0(env->block0, secrets);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(verify_sender(*opened, kSender.public_key));
  const auto stranger = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{43}).public_key;
  EXPECT_EQ(verify_sender(*opened, stranger).error(),
            PnError::verification_failed("mailbox item is not signed by account " +
                                         encoding::to_hex(crypto::sha256(stranger))));

  // One byte of the signature changed.
  auto tampered = env->block0;
  const std::uint32_t n = (std::uint32_t{tampered[0]} << 24) | (std::uint32_t{tampered[1]} << 16) |
                          (std::uint32_t{tampered[2]} << 8) | tampered[3];
  tampered[4 + n - 1] ^= 1;
  auto t = open_block0(tampered, secrets);
  ASSERT_TRUE(t);
  EXPECT_FALSE(verify_sender(*t, kSender.public_key));

  // No signer: no proof.
  auto bare = build(dir / "src", r);
  ASSERT_TRUE(bare);
  auto b = open_block0(bare->block0, secrets);
  ASSERT_TRUE(b);
  EXPECT_EQ(verify_sender(*b, kSender.public_key).error(),
            PnError::verification_failed("mailbox item carries no proof of its sender"));
  EXPECT_EQ(bare->block0.size(), env->block0.size());
}

// A built envelope's record builds the same envelope again: every block
// byte for byte, the hashes back out of its own metadata.
TEST(MailboxEnvelope, ARecordBuildsTheSameEnvelopeAgain) {
  test::TempDir dir;
  const Recipient r;
  write_file(dir / "src", pattern(700'001, 5));
  auto env = build(dir / "src", r, EnvelopeGroup{std::string(16, 'c'), "Climbing"}, "report.pdf", true);
  ASSERT_TRUE(env);
  auto again = restore_envelope(record_of(*env));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->block_count, env->block_count);
  EXPECT_EQ(again->block_hashes, env->block_hashes);
  for (std::uint32_t k = 0; k < env->block_count; ++k) EXPECT_EQ(*envelope_block(*again, k), *envelope_block(*env, k)) << k;

  auto bent = record_of(*env);
  bent.length += 1;
  EXPECT_EQ(restore_envelope(bent).error(),
            PnError::protocol("restore mailbox envelope: its metadata disagrees with the record"));
  auto wrong_key = record_of(*env);
  wrong_key.envelope_key = crypto::SecretKey32(std::array<std::uint8_t, 32>{1});
  EXPECT_EQ(restore_envelope(wrong_key).error(),
            PnError::protocol("restore mailbox envelope: its metadata does not open"));
}

// The receive side's ingest takes the data blocks as they are.
TEST(MailboxEnvelope, DataBlocksGoThroughTheBlockIngest) {
  test::TempDir dir;
  const Recipient r;
  const auto data = pattern(700'001, 3);
  write_file(dir / "src", data);
  auto env = build(dir / "src", r);
  ASSERT_TRUE(env);
  const std::vector<crypto::SecretKey32> secrets{crypto::SecretKey32(r.pair.secret)};
  auto opened = open_block0(env->block0, secrets);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->filename, "report.pdf");
  EXPECT_EQ(opened->mime, "application/pdf");
  EXPECT_EQ(opened->file_size, data.size());
  EXPECT_EQ(opened->from_device, std::string(64, 'a'));
  EXPECT_FALSE(opened->group_id);
  EXPECT_EQ(opened->full_sha, crypto::sha256(data));

  transfer::block_resume::ResumeSetup s;
  s.block_hashes = opened->block_hashes;
  s.partial_path = dir / "part";
  std::copy_n(opened->session_id.data(), 16, s.session_context.begin());
  std::copy_n(opened->file_id.data(), 16, s.file_id.begin());
  s.transfer_key = opened->envelope_key;
  s.expected_sha256 = opened->full_sha;
  s.block_size = opened->pb;
  auto state = transfer::block_resume::ResumeState::create(std::move(s));
  ASSERT_TRUE(state);
  for (std::uint32_t i = 0; i + 1 < env->block_count; ++i) {
    auto block = envelope_block(*env, i + 1);
    auto st = transfer::inband_engine::ingest_sealed_block(*state, i, *block, i + 2 == env->block_count);
    ASSERT_TRUE(st) << st.error().display();
  }
  ASSERT_TRUE(transfer::block_resume::finalize_partial_file(*state));
  EXPECT_EQ(read_file(dir / "part"), data);
}

TEST(MailboxEnvelope, Block0ReaderRefusesMalformedHeadersForEveryKey) {
  test::TempDir dir;
  const Recipient r;
  write_file(dir / "src", pattern(10));
  auto env = build(dir / "src", r);
  ASSERT_TRUE(env);
  const crypto::SecretKey32 wrong(std::array<std::uint8_t, 32>{4, 4, 4});
  const crypto::SecretKey32 right(r.pair.secret);
  auto with_n = [&](std::uint32_t n) {
    auto b = env->block0;
    b[0] = static_cast<std::uint8_t>(n >> 24);
    b[1] = static_cast<std::uint8_t>(n >> 16);
    b[2] = static_cast<std::uint8_t>(n >> 8);
    b[3] = static_cast<std::uint8_t>(n);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    std::vector<crypto::SecretKey32> secrets;
    std::string error;
  };
  std::vector<std::uint8_t> s_too_big = env->block0;
  s_too_big[4 + 80] = 0x7f;
  const Case cases[] = {
      {"N = 83", with_n(83), {right}, "mailbox envelope/io error: verification failed: mailbox header length out of range"},
      {"N past the block", with_n(static_cast<std::uint32_t>(env->block0.size() - 3)), {wrong, right},
       "mailbox envelope/io error: verification failed: mailbox header length out of range"},
      {"three bytes", {0, 0, 1}, {right}, "mailbox envelope/io error: verification failed: mailbox block 0 too short"},
      {"S past N", s_too_big, {right},
       "mailbox envelope/io error: verification failed: mailbox sealed-meta length out of range"},
      {"no key matches", env->block0, {wrong, wrong},
       "mailbox envelope/io error: verification failed: AEAD open failed"},
      {"no key offered", env->block0, {}, "no mailbox unwrap key offered for the item header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = open_block0(c.block, c.secrets);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), c.error);
  }
  EXPECT_EQ(open_block0(env->block0, std::vector<crypto::SecretKey32>{}).error().to_pn_error(), PnError::verification_failed(
                "no mailbox unwrap key offered for the item header"));
  // The first key fails its unwrap, the second opens.
  EXPECT_TRUE(open_block0(env->block0, std::vector<crypto::SecretKey32>{wrong, right}));
}

TEST(MailboxEnvelope, MetaReaderRules) {
  MetaJson m;
  m.session_id_hex = std::string(32, '1');
  m.file_id_hex = std::string(32, '2');
  m.pb = 4096;
  m.file_size = 10;
  m.full_sha_hex = std::string(64, '3');
  m.filename = "a";
  m.mime = "b";
  m.block_hashes_hex = {std::string(64, '4')};
  m.from_device = std::string(64, 'f');
  const std::string base = write_meta(m);
  ASSERT_TRUE(read_meta(base));
  auto with = [&](std::string_view extra) { return base.substr(0, base.size() - 1) + "," + std::string(extra) + "}"; };

  // Refused outright.
  struct Bad {
    std::string text;
    std::string error;
  };
  const Bad bad[] = {
      {with(R"("pb":1)"), "meta: duplicate field `pb`"},
      {with(R"("extra":1,"extra":2)"), "meta: duplicate field `extra`"},
      {R"({"v":1})", "meta: missing field `session_id`"},
      {"[1]", "meta: expected an object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = read_meta(b.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PnError::protocol(b.error));
  }
  EXPECT_TRUE(read_meta(with(R"("unknown":[1,2])")));

  // Groups and the sender device kept only in their shape.
  struct Group {
    std::string id, name;
    bool kept;
    std::size_t name_len;
  };
  std::string accented = std::string(255, 'x') + "\xc3\xa9" + std::string(43, 'y');  // é across byte 256
  const Group groups[] = {
      {std::string(16, 'a'), "G", true, 1},
      {std::string(32, '0'), std::string(300, 'n'), true, 256},
      {std::string(32, '0'), accented, true, 255},
      {std::string(31, 'a'), "G", false, 0},
      {"ABCDEF0123456789", "G", false, 0},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.id);
    MetaJson x = m;
    x.group = EnvelopeGroup{g.id, g.name};
    auto r = read_meta(write_meta(x));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->group.has_value(), g.kept);
    if (g.kept) EXPECT_EQ(r->group->name.size(), g.name_len);
  }
  MetaJson upper = m;
  upper.from_device = std::string(64, 'F');
  EXPECT_EQ(read_meta(write_meta(upper))->from_device, "");
}

// The hex checks of the opened metadata, in the reader's order.
TEST(MailboxEnvelope, OpenedMetaHexChecks) {
  const std::array<std::uint8_t, 32> key{5};
  const Recipient r;
  struct Case {
    std::string session, full, assembled;
    std::string error;
  };
  const Case cases[] = {
      {std::string(32, '1'), std::string(64, '3'), "zz", "protocol error: bad hex hash"},
      {std::string(30, '1'), std::string(64, '3'), "", "protocol error: id16 wrong length"},
      {"x" + std::string(31, '1'), std::string(64, '3'), "", "protocol error: bad hex id"},
      {std::string(32, '1'), std::string(62, '3'), "", "protocol error: hash wrong length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    MetaJson m;
    m.session_id_hex = c.session;
    m.file_id_hex = std::string(32, '2');
    m.full_sha_hex = c.full;
    m.assembled_sha_hex = c.assembled;
    m.filename = "f";
    m.block_hashes_hex = {std::string(64, '4')};
    const std::string text = write_meta(m);
    auto wrap = crypto::mailbox::wrap_envelope_key(key, r.pair.public_key);
    ASSERT_TRUE(wrap);
    const auto sealed = crypto::mailbox::seal_meta(key, crypto::as_bytes(text));
    std::vector<std::uint8_t> block(4 + 84 + sealed.size(), 0);
    const std::uint32_t n = 84 + static_cast<std::uint32_t>(sealed.size());
    block[2] = static_cast<std::uint8_t>(n >> 8);
    block[3] = static_cast<std::uint8_t>(n);
    std::copy(wrap->begin(), wrap->end(), block.begin() + 4);
    block[86] = static_cast<std::uint8_t>(sealed.size() >> 8);
    block[87] = static_cast<std::uint8_t>(sealed.size());
    std::copy(sealed.begin(), sealed.end(), block.begin() + 88);
    // The refusal is the metadata's, whatever keys are tried after the one
    // that unwrapped the envelope key.
    const crypto::SecretKey32 other(std::array<std::uint8_t, 32>{4, 4, 4});
    for (const auto& secrets : {std::vector<crypto::SecretKey32>{crypto::SecretKey32(r.pair.secret)},
                                std::vector<crypto::SecretKey32>{other, crypto::SecretKey32(r.pair.secret), other}}) {
      auto opened = open_block0(block, secrets);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().envelope.display(), c.error);
    }
  }
}

TEST(MailboxEnvelope, ASourceThatChangesFailsAndSealsNothingMore) {
  test::TempDir dir;
  const Recipient r;
  const auto data = pattern(300'000);
  write_file(dir / "src", data);
  EnvelopeSource src;
  src.path = dir / "src";
  src.recipient_key = r.pair.public_key;
  src.length = data.size() - 1;  // the length query saw one byte less
  auto grown = build_envelope(src);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), PnError::io(fmt::format("source length changed during read ({} != {})", data.size(),
                                                   data.size() - 1)));

  auto env = build(dir / "src", r);
  ASSERT_TRUE(env);
  // An upload's block and its digest: the envelope hash's own for a built
  // envelope (checked by the sealed frame), the same from a restored one
  // (checked by the plaintext).
  auto restored = restore_envelope(record_of(*env));
  ASSERT_TRUE(restored);
  ASSERT_TRUE(restored->wire_digests.empty());
  crypto::Sha256 whole;
  for (std::uint32_t k = 0; k < env->block_count; ++k) {
    auto put = envelope_put_block(*env, k);
    auto again = envelope_put_block(*restored, k);
    ASSERT_TRUE(put && again) << k;
    EXPECT_EQ(put->digest, crypto::sha256(crypto::as_bytes(put->bytes))) << k;
    EXPECT_EQ(again->digest, put->digest) << k;
    whole.update(crypto::as_bytes(put->bytes));
  }
  EXPECT_EQ(encoding::to_hex(whole.finish()), env->envelope_hash);

  auto changed = data;
  changed[262'144 + 5] ^= 1;  // the second data block, same length
  write_file(dir / "src", changed);
  const PnError refusal = PnError::io("source file changed during transfer (block 2 differs from the envelope)");
  EXPECT_TRUE(envelope_block(*env, 1));
  auto second = envelope_block(*env, 2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), refusal);
  for (const auto* e : {&*env, &*restored}) {
    EXPECT_TRUE(envelope_put_block(*e, 1));
    auto put = envelope_put_block(*e, 2);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), refusal);
  }
  std::filesystem::remove(dir / "src");
  EXPECT_EQ(envelope_block(*env, 1).error().kind(), ErrorKind::Io);
}

TEST(MailboxEnvelope, FriendFormSendsTheTailOrTheWholeFile) {
  test::TempDir dir;
  const Recipient r;
  const auto data = pattern(5000);
  write_file(dir / "src", data);
  const std::string full_hex = encoding::to_hex(crypto::sha256(data));
  const std::vector<crypto::SecretKey32> secrets{crypto::SecretKey32(r.pair.secret)};

  const crypto::SecretKey32 signer(kSender.seed);
  auto tail = build_friend_file(dir / "src", r.pair.public_key, "x.bin", "", std::nullopt, 1200, full_hex, signer);
  ASSERT_TRUE(tail) << tail.error().display();
  auto opened = open_block0(tail->block0, secrets);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->file_offset, 1200u);
  EXPECT_EQ(opened->file_size, 3800u);
  EXPECT_EQ(opened->mime, "application/octet-stream");
  EXPECT_EQ(opened->full_sha, crypto::sha256(std::span(data).subspan(1200)));
  EXPECT_EQ(opened->assembled_sha, crypto::sha256(data));

  auto whole = build_friend_file(dir / "src", r.pair.public_key, "x.bin", "", std::nullopt, 0, full_hex, signer);
  ASSERT_TRUE(whole);
  auto w = open_block0(whole->block0, secrets);
  EXPECT_EQ(w->file_offset, 0u);
  EXPECT_FALSE(w->assembled_sha);

  auto past = build_friend_file(dir / "src", r.pair.public_key, "x.bin", "", std::nullopt, 5000, full_hex, signer);
  EXPECT_EQ(past.error(), PnError::invalid_argument("remainder offset 5000 at/past source EOF 5000"));
  EXPECT_EQ(stat_source(dir / "none").error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace pn::mailbox
