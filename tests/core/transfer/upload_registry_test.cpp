/*
 * Seals small files block by block, hands their descriptions and frames to an UploadRegistry over
 * a temporary folder, and checks the codes, resume points, events and partial files that come
 * back. The usual path is to set a session key, prepare the file to get its token, then upload
 * frames at a wire offset, which counts sealed bytes rather than file bytes. Uploads collect their
 * events in a PendingEvents, and the observer hears them on deliver(). Time is a manual clock, so
 * idle expiry happens when a test advances it.
 */
#include "transfer/upload_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <set>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/merkle.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "services/sessions/receiver/upload_data_path.hpp"
#include "support/temp_dir.hpp"
#include "transfer/block_seal.hpp"

namespace pn::transports::lan {
namespace {

using transfer::FileDesc;
using transfer::PrepareUploadBody;

// A file of `blocks` blocks of `block` bytes (the last one `tail` bytes
// when given), with its description and the frames a sender seals.
struct TestFile {
  // The plain bytes of all blocks in order; a finished upload must read back equal to this.
  std::vector<std::uint8_t> data;
  // Tests change this after make_file to declare something untrue, such as a wrong sha256 or a
  // short size, while the frames stay as sealed.
  NearbyFileDesc desc;
  // One sealed frame per block, at the block's index. A frame is 20 bytes longer than its block,
  // so a 64-byte block travels as 84 bytes.
  std::vector<std::vector<std::uint8_t>> frames;

  // Built from desc at the time of the call, so a change to desc made before the prepare reaches
  // the registry. Ids and hashes travel as hex text: a 16-byte file id becomes 32 characters.
  FileDesc wire() const {
    FileDesc d;
    d.file_id = encoding::to_hex(desc.file_id);
    d.file_name = desc.file_name;
    d.size = desc.size;
    d.sha256 = encoding::to_hex(desc.sha256);
    d.merkle_root = encoding::to_hex(desc.merkle_root);
    for (const auto& h : desc.block_hashes) d.block_hashes.push_back(encoding::to_hex(h));
    d.block_size = desc.block_size;
    return d;
  }
  // Joins the frames from `from` up to but not including `to`, so body(1, 3) is the second and
  // third frames. `to` may not exceed the number of frames.
  std::vector<std::uint8_t> body(std::size_t from, std::size_t to) const {
    std::vector<std::uint8_t> out;
    for (std::size_t i = from; i < to; ++i) out.insert(out.end(), frames[i].begin(), frames[i].end());
    return out;
  }
  // Sums the first n sealed frames, which is the wire offset where frame n starts. With 64-byte
  // blocks wire_of(3) is 3 * 84 = 252, while the plain data is at 192.
  std::uint64_t wire_of(std::size_t n) const {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w += frames[i].size();
    return w;
  }
};

// Builds content, hashes and frames together so that they agree. The sid and key must be those the
// registry holds for the session, or the frames will not open there. A tail of 0 makes the last
// block a full one; 4 blocks of 64 with a tail of 10 give 3 * 64 + 10 = 202 bytes.
TestFile make_file(const Id16& sid, const crypto::SecretKey32& key, std::uint8_t tag, std::size_t blocks,
                   std::uint32_t block, std::size_t tail = 0) {
  TestFile f;
  f.desc.file_id.fill(tag);
  f.desc.file_name = fmt::format("f{}.bin", tag);
  f.desc.block_size = block;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t n = (i + 1 == blocks && tail > 0) ? tail : block;
    std::vector<std::uint8_t> b(n);
    // Content depends on the block index and the tag, so neighbouring blocks hash differently and
    // swapping two hashes is noticed. Byte 3 of block 2 with tag 1 is 21 + 2 + 1 = 24; larger sums
    // wrap at 256.
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(k * 7 + i + tag);
    f.desc.block_hashes.push_back(crypto::sha256(b));
    f.data.insert(f.data.end(), b.begin(), b.end());
    const auto fk = transfer::derive_file_key(key, f.desc.file_id);
    std::vector<std::uint8_t> frame;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a TestFile.
    EXPECT_TRUE(transfer::seal_block_frame(fk, sid, f.desc.file_id, i, i + 1 == blocks, b, frame));
    f.frames.push_back(std::move(frame));
  }
  // These come last because they need all the blocks. The Merkle root is taken over the block
  // hashes, not over the data.
  f.desc.size = f.data.size();
  f.desc.sha256 = crypto::sha256(f.data);
  f.desc.merkle_root = crypto::merkle_root(f.desc.block_hashes);
  return f;
}

// Keeps delivered events in order of arrival, so that tests can compare whole sequences.
class Recorder final : public UploadObserver {
 public:
  void on_upload_event(UploadEvent e) override { events.push_back(std::move(e)); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // Indexed by the variant's position, so these names must follow the order of the
      // alternatives in UploadEvent, and a new alternative needs a name here.
      const char* names[] = {"offered", "progress", "completed", "failed"};
      out.push_back(names[e.value.index()]);
    }
    return out;
  }
  std::vector<UploadEvent> events;
};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : registry(dir.path(), crypto::SecretKey32{}, clock, DataPlaneLimits{}) {
    sid.fill(0xA1);
    key.data()[0] = 7;
    eph.fill(0x42);
  }
  // Session id and sender key are the fixture's own; a test that needs others overwrites the field
  // in the returned body.
  PrepareUploadBody body_of(std::vector<FileDesc> files) const {
    return {encoding::to_hex(sid), encoding::base64url_encode(eph), std::move(files)};
  }
  // Expects success, delivers the offer and returns the file's token, which later uploads must
  // present.
  std::string prepare_one(const TestFile& f) {
    auto out = registry.prepare_upload(body_of({f.wire()}));
    EXPECT_TRUE(out) << (out ? "" : out.error());
    // After a refusal there is no value to read, and touching it would be undefined behaviour, so
    // the caller gets an empty token.
    if (!out) return {};
    out->events.deliver();
    return out->tokens.at(encoding::to_hex(f.desc.file_id));
  }
  std::expected<void, UploadRefusal> upload(const TestFile& f, const std::string& token, std::uint64_t offset,
                                            std::span<const std::uint8_t> body) {
    PendingEvents events;
    auto r = registry.upload(encoding::to_hex(sid), encoding::to_hex(f.desc.file_id), token, offset, body, events);
    // Delivered on failure too, since a block that fails verification reports a failed event that
    // tests look for.
    events.deliver();
    return r;
  }
  std::string sid_text() const { return encoding::to_hex(sid); }

  // Members are built in declaration order, and the registry takes the folder path and the clock
  // in its constructor, so both must stay above it. They are also destroyed after it.
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  UploadRegistry registry;
  Id16 sid{};
  crypto::SecretKey32 key;
  std::array<std::uint8_t, 32> eph{};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Both ways to prepare a file, the wire body and the in-process call, must refuse, and neither may
// leave a session or a partial file behind.
TEST_F(RegistryTest, SessionWithoutAKeyOfItsOwnIsRefusedNotSealedWithTheZeroKey) {
  const auto f = make_file(sid, crypto::SecretKey32{}, 1, 2, 64);
  auto refused = registry.prepare_upload(body_of({f.wire()}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown-session");
  EXPECT_EQ(registry.prepare_file(sid, eph, f.desc).error(), "unknown-session");
  EXPECT_EQ(registry.session_count(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A non-zero default key is a key of the deployment's choosing: it serves.
  crypto::SecretKey32 def;
  def.data()[5] = 1;
  registry.set_default_key(def);
  EXPECT_TRUE(registry.prepare_upload(body_of({make_file(sid, def, 1, 2, 64).wire()})));
}

// Runs the refusals first, then starts the session afresh and checks what preparing the same file
// again does to its token and its events.
TEST_F(RegistryTest, PrepareChecksAndRepeats) {
  registry.set_session_key(sid, key);
  registry.set_observer(sid, recorder);
  const auto f = make_file(sid, key, 1, 3, 64, 10);
  struct Case {
    std::string name;
    std::function<void(PrepareUploadBody&, FileDesc&)> change;
    std::string code;
  };
  // A 32-byte key is 43 characters of unpadded base64url, so a trailing = and a cut to 40
  // characters, which is 30 bytes, both give bad-eph. The block hash 00 is valid hex but one byte
  // long. A block size of 4194305 is one above the largest accepted.
  const Case cases[] = {
      {"session id", [](PrepareUploadBody& b, FileDesc&) { b.session_id = "abc"; }, "bad-session-id"},
      {"padded key", [](PrepareUploadBody& b, FileDesc&) { b.session_pub_key += "="; }, "bad-eph"},
      {"short key", [](PrepareUploadBody& b, FileDesc&) { b.session_pub_key.resize(40); }, "bad-eph"},
      {"file id", [](PrepareUploadBody&, FileDesc& d) { d.file_id = "zz"; }, "bad-file-id"},
      {"block hash", [](PrepareUploadBody&, FileDesc& d) { d.block_hashes[1] = "00"; }, "bad-block-hash"},
      {"merkle text", [](PrepareUploadBody&, FileDesc& d) { d.merkle_root.pop_back(); }, "bad-merkle"},
      {"merkle value", [](PrepareUploadBody&, FileDesc& d) { std::swap(d.block_hashes[0], d.block_hashes[1]); },
       "merkle-mismatch"},
      {"block size", [](PrepareUploadBody&, FileDesc& d) { d.block_size = 4'194'305; }, "block-size"},
      {"sha256", [](PrepareUploadBody&, FileDesc& d) { d.sha256 = "x"; }, "bad-sha256"},
      {"no blocks",
       [](PrepareUploadBody&, FileDesc& d) {
         d.block_hashes.clear();
         // Still 64 hex digits, so the text check passes and the refusal comes with the code
         // engine instead of bad-merkle.
         d.merkle_root = std::string(64, '0');
       },
       "engine"},
  };
  for (const auto& c : cases) {
    auto body = body_of({make_file(sid, key, 9, 1, 64).wire(), f.wire()});
    // The good first file is prepared before the second one fails: it goes too.
    c.change(body, body.files[1]);
    auto r = registry.prepare_upload(body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
    // Only the session the key opened is held.
    EXPECT_EQ(registry.session_count(), 1u) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
  }
  // Both ends of the block-size check pass.
  for (std::uint32_t bs : {4'194'304u, 0u}) {
    auto body = body_of({f.wire()});
    body.files[0].block_size = bs;
    // A different 32-digit id for each size, so the second pass prepares a new file rather than
    // repeating the first.
    body.files[0].file_id = std::string(31, 'c') + (bs == 0 ? "0" : "1");
    EXPECT_TRUE(registry.prepare_upload(body)) << bs;
  }
  // Drops the files prepared above. This ends the session, so its key and observer are set again
  // before the next prepare.
  registry.forget_session(sid);
  registry.set_session_key(sid, key);
  registry.set_observer(sid, recorder);
  recorder->events.clear();

  const std::string token = prepare_one(f);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(recorder->kinds(), std::vector<std::string>{"offered"});
  // Again (a sender retrying the session): the file keeps its token, and
  // the same sink hears no second offer.
  const std::string fid = encoding::to_hex(f.desc.file_id);
  auto again = registry.prepare_upload(body_of({f.wire()}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tokens, (std::map<std::string, std::string>{{fid, token}}));
  EXPECT_TRUE(again->events.events.empty());
  // The in-process call finds the same entry, so it returns the token the wire prepare gave out.
  EXPECT_EQ(registry.prepare_file(sid, eph, f.desc).value(), token);
  // The retry's own receive (a new sink) hears the offer at its prepare.
  auto retry = std::make_shared<Recorder>();
  registry.set_observer(sid, retry);
  auto retried = registry.prepare_upload(body_of({f.wire()}));
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->tokens.at(fid), token);
  retried->events.deliver();
  EXPECT_EQ(retry->kinds(), std::vector<std::string>{"offered"});
  registry.set_observer(sid, recorder);
  // Another key for the session changes nothing.
  auto other = body_of({make_file(sid, key, 2, 1, 64).wire()});
  other.session_pub_key = encoding::base64url_encode(std::array<std::uint8_t, 32>{});
  EXPECT_EQ(registry.prepare_upload(other).error(), "eph-mismatch");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Takes a file of 202 bytes, three blocks of 64 and one of 10, through broken, repeated and final
// requests. Its frames add up to 3 * 84 + 30 = 282 wire bytes.
TEST_F(RegistryTest, BufferedUploadOffsetsTruncationAndCompletion) {
  registry.set_session_key(sid, key);
  registry.set_observer(sid, recorder);
  const auto f = make_file(sid, key, 1, 4, 64, 10);
  const std::string token = prepare_one(f);
  recorder->events.clear();

  std::string bad_token = token;
  // Swaps the last digit for another valid one, so length and alphabet stay right and the
  // comparison itself has to fail.
  bad_token.back() = bad_token.back() == '0' ? '1' : '0';
  EXPECT_EQ(upload(f, bad_token, 0, f.body(0, 1)).error().code, "invalid-token");
  PendingEvents ev;
  std::string upper = sid_text();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An upper-case id is not the session's.
  EXPECT_EQ(registry.upload(upper, encoding::to_hex(f.desc.file_id), token, 0, f.body(0, 1), ev).error().code,
            "unknown-session");

  // A body cut 2 bytes into the second frame's header: the first block stays,
  // no event goes out.
  auto cut = f.body(0, 2);
  // Leaves 84 + 2 = 86 bytes. Block 0 commits, so the next request can start at 84.
  cut.resize(f.frames[0].size() + 2);
  EXPECT_EQ(upload(f, token, 0, cut).error().code, "truncated-frame-header");
  // Frames 1 and 2 less one byte: block 1 commits and block 2 does not, which makes two committed
  // blocks in total.
  auto cut_body = f.body(1, 3);
  cut_body.pop_back();
  EXPECT_EQ(upload(f, token, f.wire_of(1), cut_body).error().code, "truncated-frame-body");
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(registry.resume_point(sid, f.desc.file_id)->committed_blocks, 2u);

  // Offsets: 0 or the full wire offset, nothing in between.
  EXPECT_EQ(upload(f, token, f.wire_of(1), f.body(1, 2)).error().code, "non-boundary-offset");
  EXPECT_EQ(upload(f, token, 5, f.body(1, 2)).error().code, "non-boundary-offset");
  // Offset 0 re-sends the committed blocks harmlessly: no progress for them.
  ASSERT_TRUE(upload(f, token, 0, f.body(0, 3)));
  // Three frames were sent, but blocks 0 and 1 were already committed, so block 2 alone reports
  // progress.
  EXPECT_EQ(recorder->kinds(), std::vector<std::string>{"progress"});
  ASSERT_TRUE(upload(f, token, f.wire_of(3), f.body(3, 4)));
  EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"progress", "progress", "completed"}));
  const auto& done = std::get<UploadEvent::Completed>(recorder->events.back().value);
  std::ifstream in(done.path, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), f.data);
  // In order: plain bytes 202, wire offset 282, committed blocks 4 and block size 64.
  EXPECT_EQ(registry.resume_point(sid, f.desc.file_id),
            (ResumePoint{f.data.size(), f.wire_of(4), 4, 64}));
  // Finalising a file its last upload finalised gives its path without a
  // second pass over the file: a byte changed on disk since is not read.
  const std::filesystem::path saved = done.path;
  in.close();
  {
    std::fstream disk(saved, std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(0);
    disk.put(static_cast<char>(f.data[0] ^ 1));
  }
  auto again = registry.finalize_file(sid, f.desc.file_id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, saved);
  // Done: re-sending from 0 skips; a frame past the end is out of range.
  EXPECT_TRUE(upload(f, token, 0, f.body(0, 4)));
  // Offset 282 is the current resume point and so a valid offset, but the frame there would be
  // block 4 of a file whose blocks are 0 to 3.
  EXPECT_EQ(upload(f, token, f.wire_of(4), f.body(3, 4)).error().code, "ingest-io");
}

TEST_F(RegistryTest, FailedBlockAndWholeFileMismatch) {
  registry.set_session_key(sid, key);
  registry.set_observer(sid, recorder);
  auto f = make_file(sid, key, 1, 3, 64);
  const std::string token = prepare_one(f);
  recorder->events.clear();
  auto tampered = f.body(0, 2);
  // Changes one bit at the end of frame 1. Frame 0 is intact, so it commits and reports progress
  // before the failure.
  tampered.back() ^= 1;
  EXPECT_EQ(upload(f, token, 0, tampered).error().code, "verification-failed");
  EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"progress", "failed"}));

  // Blocks that match their hashes but a declared whole-file hash that does not.
  auto g = make_file(sid, key, 2, 2, 64);
  // Changed before prepare_one, so the wrong hash is what gets declared. The block hashes and the
  // Merkle root still agree, so the mismatch shows after the last block, behind two progress
  // events.
  g.desc.sha256[0] ^= 1;
  const std::string gt = prepare_one(g);
  recorder->events.clear();
  EXPECT_EQ(upload(g, gt, 0, g.body(0, 2)).error().code, "verification-failed");
  EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"progress", "progress", "failed"}));
  // The handle's form commits and reports, but does not fail the call.
  EXPECT_TRUE(registry.ingest_frames(sid, g.desc.file_id, gt, 0, g.body(0, 2)));
  // Asked directly, the whole-file check gives its own code, where the upload above answered
  // verification-failed.
  EXPECT_EQ(registry.finalize_file(sid, g.desc.file_id).error(), "sha256-mismatch");
}

TEST_F(RegistryTest, PartialFileNeverOutgrowsTheDeclaredSize) {
  registry.set_session_key(sid, key);
  // Hashes of two full 64-byte blocks, but a declared size of 70 bytes.
  auto f = make_file(sid, key, 1, 2, 64);
  f.desc.size = 70;
  const std::string token = prepare_one(f);
  // After block 0 there are 70 - 64 = 6 bytes left, so a second frame carrying 64 is refused
  // although its hash is the declared one. The 64 bytes already written stay.
  EXPECT_EQ(upload(f, token, 0, f.body(0, 2)).error().code, "truncated-frame-header");
  EXPECT_EQ(std::filesystem::file_size(dir / fmt::format("{}.{}.part", sid_text(), encoding::to_hex(f.desc.file_id))),
            64u);
}

// Follows the streaming path by hand: arm claims the file, frames are opened and then committed
// one at a time, and disarm gives the claim back.
TEST_F(RegistryTest, StreamClaimIsExclusiveAndReleased) {
  registry.set_session_key(sid, key);
  const auto f = make_file(sid, key, 1, 2, 64);
  const std::string token = prepare_one(f);
  const std::string fid = encoding::to_hex(f.desc.file_id);
  auto armed = registry.arm(sid_text(), fid, token, 0);
  ASSERT_TRUE(armed);
  // The token and offset are right, so the claim already held is the reason for this refusal.
  EXPECT_EQ(registry.arm(sid_text(), fid, token, 0).error(), "stream-in-flight");
  PendingEvents ev;
  // Frames are opened in place before their commit.
  auto opened = [](const ArmedStream& a, std::uint64_t i, std::vector<std::uint8_t> frame) {
    // Opening overwrites the frame, which is why the lambda takes it by value and f.frames keeps
    // the sealed form. The pair is built after open() has run, so it carries the opened bytes and
    // the result that stream_frame needs.
    const Status checked = a.opener->open(i, frame, i + 1 == a.block_count);
    return std::pair{frame, checked};
  };
  auto [f0, c0] = opened(*armed, 0, f.frames[0]);
  ASSERT_TRUE(registry.stream_frame(sid_text(), fid, *armed, 0, f0, c0, ev));
  registry.disarm(sid_text(), fid);
  // One block is committed, so the offsets accepted now are 0 and 84.
  EXPECT_EQ(registry.arm(sid_text(), fid, token, 5).error(), "non-boundary-offset");
  // A failed arm leaves no claim behind.
  auto again = registry.arm(sid_text(), fid, token, f.wire_of(1));
  ASSERT_TRUE(again);
  // Wire offset 84 is the end of frame 0, which makes block 1 the next one expected.
  EXPECT_EQ(again->start_index, 1u);
  auto [f1, c1] = opened(*again, 1, f.frames[1]);
  ASSERT_TRUE(registry.stream_frame(sid_text(), fid, *again, 1, f1, c1, ev));
  ASSERT_TRUE(registry.stream_end(sid_text(), fid, ev));
  // A file forgotten under a running stream answers unknown-file.
  registry.forget_session(sid);
  // The test still holds the armed stream, but the file behind it is gone, so the lookup by id has
  // to fail.
  EXPECT_EQ(registry.stream_frame(sid_text(), fid, *again, 1, f1, c1, ev).error().code, "unknown-file");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(RegistryTest, ProgressAnswersWhileAnotherRequestIngests) {
  registry.set_session_key(sid, key);
  // 300 blocks of 4096 bytes, to give the polling loop time to catch the count partway.
  const auto f = make_file(sid, key, 1, 300, 4096);
  const std::string token = prepare_one(f);
  const auto body = f.body(0, f.frames.size());
  // Holds the uploader back until the main thread is about to poll, so that the ingest is not over
  // before the first look.
  std::atomic<bool> go{false};
  std::thread uploader([&] {
    while (!go.load()) std::this_thread::yield();
    PendingEvents ev;
    EXPECT_TRUE(registry.upload(sid_text(), encoding::to_hex(f.desc.file_id), token, 0, body, ev));
  });
  // The table lock is not held across the ingest: progress is seen moving.
  std::set<std::uint64_t> seen;
  go = true;
  // Bounded, so the loop ends even if the count never reaches 300.
  for (int i = 0; i < 10'000'000; ++i) {
    const auto p = registry.resume_point(sid, f.desc.file_id)->committed_blocks;
    seen.insert(p);
    if (p == f.frames.size()) break;
  }
  uploader.join();
  // 0 and 300 alone would be two values; a third one proves a read took place while blocks were
  // still being committed.
  EXPECT_GT(seen.size(), 2u);
}

TEST_F(RegistryTest, SeedsResumeFromTheirMatchingPrefix) {
  registry.set_session_key(sid, key);
  const auto f = make_file(sid, key, 1, 5, 64);
  // Writes the file's plain bytes, with the first byte of one block changed when the index is
  // below 5; passing 9 leaves them intact. The stream closes as the lambda returns, so the seed is
  // complete on disk before the registry is given its path.
  auto write_seed = [&](std::string name, std::size_t corrupt_block) {
    auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    auto bytes = f.data;
    if (corrupt_block < 5) bytes[corrupt_block * 64] ^= 1;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  EXPECT_EQ(registry.seed_partial(sid, f.desc.file_id, write_seed("ten", 9), 0).error().message(),
            "committed_blocks must be > 0");
  // The seed has 320 bytes, which do not divide by 3, while 320 / 5 gives the block size of 64.
  EXPECT_EQ(registry.seed_partial(sid, f.desc.file_id, write_seed("a", 9), 3).error().message(),
            "seed partial length must be a positive multiple of committed_blocks");
  // Five committed blocks whose fourth differs: three remain.
  ASSERT_TRUE(registry.seed_partial(sid, f.desc.file_id, write_seed("b", 3), 5));
  // No hashes have been declared yet, so the seed counts as claimed: 320 bytes, five blocks, 5 *
  // 84 = 420 on the wire. The prepare below brings the hashes and cuts it back.
  EXPECT_EQ(registry.resume_point(sid, f.desc.file_id), (ResumePoint{320, 5 * (64 + 20), 5, 64}));
  const std::string token = prepare_one(f);
  EXPECT_EQ(registry.resume_point(sid, f.desc.file_id)->committed_blocks, 3u);
  // Resumes at 3 * 84 = 252 and sends the last two blocks, the first of which replaces the damaged
  // one.
  ASSERT_TRUE(upload(f, token, f.wire_of(3), f.body(3, 5)));

  // A seed whose first block differs refuses the prepare.
  Id16 other{};
  other.fill(0xB2);
  registry.set_session_key(other, key);
  ASSERT_TRUE(registry.seed_partial(other, f.desc.file_id, write_seed("c", 0), 5));
  auto body = body_of({f.wire()});
  body.session_id = encoding::to_hex(other);
  EXPECT_EQ(registry.prepare_upload(body).error(), "seed-prefix-rehash");
}

TEST_F(RegistryTest, CapsAndIdleExpiry) {
  // Room for two sessions, with an idle limit of 60 seconds.
  UploadRegistry capped(dir.path(), crypto::SecretKey32{}, clock, DataPlaneLimits{4, 2, std::chrono::seconds{60}});
  auto prepare = [&](std::uint8_t tag) {
    Id16 s{};
    // The tag fills the session id as well as the file id, so a new tag is a new session.
    s.fill(tag);
    capped.set_session_key(s, key);
    auto f = make_file(s, key, tag, 1, 64);
    return capped.prepare_upload({encoding::to_hex(s), encoding::base64url_encode(eph), {f.wire()}});
  };
  ASSERT_TRUE(prepare(1));
  ASSERT_TRUE(prepare(2));
  EXPECT_EQ(prepare(3).error(), "too-many-sessions");
  // Sessions nothing was uploaded into go after the idle limit, with their files.
  clock->advance(std::chrono::seconds{61});
  // The prepare itself clears out the two expired sessions to make room, with no call to
  // expire_idle.
  ASSERT_TRUE(prepare(3));
  EXPECT_EQ(capped.session_count(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  clock->advance(std::chrono::seconds{61});
  // Returns the number of sessions removed, here the one prepared with tag 3.
  EXPECT_EQ(capped.expire_idle(), 1u);
  EXPECT_EQ(capped.session_count(), 0u);
}

// The descriptors this process holds on `path`.
int descriptors_on(const std::filesystem::path& path) {
  int n = 0;
  std::error_code ec;
  // Relies on Linux, where the entries of this folder link to what the descriptors have open. A
  // folder that cannot be read gives 0, and an entry that cannot be read does not match, so a 0
  // means something only after the same path has given a higher count.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == path) ++n;
  }
  return n;
}

TEST_F(RegistryTest, AReceiveThatEndsTakesItsUploadsAlongOneThatFailedLeavesThemToExpire) {
  auto rx = std::make_shared<sessions::NearbyReceiver>();
  // The fixture owns the registry, so this pointer gets a deleter that does nothing.
  auto shared_registry = std::shared_ptr<UploadRegistry>(&registry, [](UploadRegistry*) {});
  rx->data_path = std::make_shared<sessions::UploadDataPath>(shared_registry, registry);
  const auto f = make_file(sid, key, 1, 2, 64);
  ASSERT_TRUE(rx->data_path->register_session_key(sid, key));
  const std::string token = prepare_one(f);
  ASSERT_TRUE(upload(f, token, 0, f.body(0, 2)));
  auto partial = dir.path() / fmt::format("{}.{}.part", sid_text(), encoding::to_hex(f.desc.file_id));
  // Both blocks are in, yet the handle is still open. Seeing 1 here also gives the 0 expected
  // further down its meaning.
  ASSERT_EQ(descriptors_on(partial), 1);

  // A failed attempt: kept for a retry, no observer left.
  sessions::session_types::end_session(*rx, sid, false);
  EXPECT_EQ(registry.session_count(), 1u);
  EXPECT_TRUE(registry.session_key(sid));

  // The session is over: handle closed, partial gone, key wiped, slot freed.
  sessions::session_types::end_session(*rx, sid, true);
  EXPECT_EQ(registry.session_count(), 0u);
  EXPECT_FALSE(registry.session_key(sid));
  EXPECT_EQ(descriptors_on(partial), 0);
  EXPECT_FALSE(std::filesystem::exists(partial));

  // An uploaded session whose receive ended goes once idle past the limit.
  ASSERT_TRUE(registry.set_session_key(sid, key));
  ASSERT_TRUE(upload(f, prepare_one(f), 0, f.body(0, 1)));
  registry.clear_observer(sid);
  // Exactly the limit and no more: a session idle for the full span already counts as expired.
  clock->advance(DataPlaneLimits{}.idle_session_expiry);
  EXPECT_EQ(registry.expire_idle(), 1u);
  EXPECT_FALSE(registry.session_key(sid));
}

// The partial files' folder sits in the download folder: when that is a
// plain file, every offered file is reported unsaveable to the receiver and
// the sender's prepare is refused with the same code; nothing is kept.
TEST_F(RegistryTest, ADownloadFolderThatCannotHoldPartialFilesFailsEveryOfferedFile) {
  { std::ofstream(dir.path() / "downloads") << "not a folder\n"; }
  // The folder asked for lies below a plain file, so it cannot be created.
  UploadRegistry blocked(dir.path() / "downloads" / ".pellun-partial" / "x", crypto::SecretKey32{}, clock,
                         DataPlaneLimits{});
  blocked.set_session_key(sid, key);
  blocked.set_observer(sid, recorder);
  const auto one = make_file(sid, key, 1, 2, 64), two = make_file(sid, key, 2, 1, 64);
  auto refused = blocked.prepare_upload(body_of({one.wire(), two.wire()}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could-not-write-download");
  // One offer lists both files and one failure follows for each. The test calls no deliver(), as a
  // refused prepare has already reported to the observer.
  EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"offered", "failed", "failed"}));
  const auto& offered = std::get<UploadEvent::SessionOffered>(recorder->events[0].value);
  ASSERT_EQ(offered.files.size(), 2u);
  EXPECT_EQ(offered.files[1].file_name, "f2.bin");
  // Event 0 is the offer, so the failure at i belongs to the offered file at i - 1.
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& failed = std::get<UploadEvent::Failed>(recorder->events[i].value);
    EXPECT_EQ(failed.message, "could-not-write-download");
    EXPECT_EQ(failed.file_id, offered.files[i - 1].file_id);
  }
  // A retry of the same session meets the same folder and the same answer.
  auto again = blocked.prepare_upload(body_of({one.wire()}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "could-not-write-download");
  // Three events from the first attempt and two more from the retry with its single file.
  EXPECT_EQ(recorder->events.size(), 5u);
}

TEST_F(RegistryTest, SessionsOpenedAheadOfThePrepareCountAgainstTheCap) {
  UploadRegistry capped(dir.path(), crypto::SecretKey32{}, clock, DataPlaneLimits{4, 3, std::chrono::seconds{60}});
  auto id = [](std::uint8_t tag) {
    Id16 s{};
    s.fill(tag);
    return s;
  };
  // Setting a sender key or a session key opens a session, so ids 1 to 3 fill the cap of three and
  // the call for id 4 is turned away.
  capped.set_session_eph(id(1), eph);
  capped.set_session_eph(id(2), eph);
  capped.set_session_key(id(3), key);
  capped.set_session_key(id(4), key);
  EXPECT_EQ(capped.session_count(), 3u);
  EXPECT_FALSE(capped.session_key(id(4)));
  auto f = make_file(id(4), key, 4, 1, 64);
  auto refused = capped.prepare_upload({encoding::to_hex(id(4)), encoding::base64url_encode(eph), {f.wire()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too-many-sessions");
  // A forgotten session frees its slot.
  capped.forget_session(id(1));
  EXPECT_TRUE(capped.set_session_key(id(4), key));
}

}  // namespace
}  // namespace pn::transports::lan
