// The streamed upload's window: frames opened and written side by side, out
// of order, and committed in block order; a bad frame in the middle of the
// window, frames the commit would refuse, frames committed before the stream,
// and an upload that ends while frames are still being opened.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/merkle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "support/temp_dir.hpp"
#include "transfer/block_seal.hpp"
#include "transfer/upload_registry.hpp"
#include "transports/lan/server/routes.hpp"

namespace pn::transports::lan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint32_t kBlock = 4096;
constexpr std::size_t kBlocks = 12;

struct Sealed {
  NearbyFileDesc desc;
  std::vector<std::uint8_t> data;
  std::vector<std::vector<std::uint8_t>> frames;
};

Sealed seal_file(const Id16& sid, const crypto::SecretKey32& key, std::uint32_t block = kBlock,
                 std::size_t blocks = kBlocks, std::size_t last = 1000) {
  Sealed f;
  f.desc.file_id.fill(0x5C);
  f.desc.file_name = "window.bin";
  f.desc.block_size = block;
  const auto fk = transfer::derive_file_key(key, f.desc.file_id);
  for (std::size_t i = 0; i < blocks; ++i) {
    std::vector<std::uint8_t> b(i + 1 == blocks ? last : block);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 13 + i * 7);
    f.desc.block_hashes.push_back(crypto::sha256(b));
    f.data.insert(f.data.end(), b.begin(), b.end());
    std::vector<std::uint8_t> frame;
    EXPECT_TRUE(transfer::seal_block_frame(fk, sid, f.desc.file_id, i, i + 1 == blocks, b, frame));
    f.frames.push_back(std::move(frame));
  }
  f.desc.size = f.data.size();
  f.desc.sha256 = crypto::sha256(f.data);
  f.desc.merkle_root = crypto::merkle_root(f.desc.block_hashes);
  return f;
}

// A body held in memory that may break after `break_at` bytes, as a peer
// that goes away would. Every read yields first, as a socket's does.
class MemoryBody final : public RequestBody {
 public:
  MemoryBody(std::vector<std::uint8_t> bytes, std::size_t break_at)
      : bytes_(std::move(bytes)), break_at_(std::min(break_at, bytes_.size())) {}
  std::uint64_t remaining() const override { return bytes_.size() - pos_; }
  asio::awaitable<Status> read_exact(std::span<std::uint8_t> into) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (into.size() > remaining()) co_return fail(ErrorKind::InvalidArgument, "more than remains");
    if (pos_ + into.size() > break_at_) co_return fail(ErrorKind::Transport, "early eof");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), into.size(), into.begin());
    pos_ += into.size();
    co_return Status{};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t break_at_;
  std::size_t pos_ = 0;
};

// Runs each job on the blocking pool, but holds it until the job handed in
// after it has finished (or 20 ms passed with none; 2 s for job 1): frames
// opened side by side finish last-first. Records the order jobs finish in; `on_start` runs
// as job n starts; `drop_from` drops job n and every later one, as a server
// that goes away does.
class ReorderingOffload final : public Offload {
 public:
  explicit ReorderingOffload(std::shared_ptr<SafeRuntime> rt) : rt_(std::move(rt)) {}

  asio::awaitable<bool> run(std::function<void()>& job) override {
    std::size_t seq = 0;
    {
      std::lock_guard lock(mutex_);
      seq = next_++;
      if (seq >= drop_from) co_return false;
    }
    auto task = [this, seq, &job] {
      {
        std::unique_lock lock(mutex_);
        // Job 1 (the first frame's open, after the arm) waits for the next
        // one however loaded the machine: one reordering is certain. The
        // bound only keeps a window that never hands job 2 in from hanging.
        cv_.wait_for(lock, seq == 1 ? 30s : 20ms, [&] { return finished_.contains(seq + 1); });
      }
      if (on_start) on_start(seq);
      job();
      std::lock_guard lock(mutex_);
      finished_.insert(seq);
      order.push_back(seq);
      cv_.notify_all();
      return true;
    };
    auto done = co_await rt_->spawn_blocking(task);
    co_return done.has_value();
  }

  std::function<void(std::size_t)> on_start;
  std::size_t drop_from = SIZE_MAX;
  std::vector<std::size_t> order;  // read once the upload ended

 private:
  std::shared_ptr<SafeRuntime> rt_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::size_t> finished_;
  std::size_t next_ = 0;
};

class Recorder final : public UploadObserver {
 public:
  void on_upload_event(UploadEvent e) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Blocks committed, as the Progress events counted them, in their order.
  std::vector<std::uint64_t> committed() {
    std::lock_guard lock(mutex);
    std::vector<std::uint64_t> out;
    for (const auto& e : events)
      if (const auto* p = std::get_if<UploadEvent::Progress>(&e.value)) out.push_back(p->point.committed_blocks);
    return out;
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [](const UploadEvent& e) { return std::holds_alternative<T>(e.value); }));
  }
  std::mutex mutex;
  std::vector<UploadEvent> events;
};

std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

class StreamWindowTest : public ::testing::Test {
 public:
  StreamWindowTest() {
    sid.fill(0xB2);
    key.data()[0] = 9;
    rt = *SafeRuntime::build();
    registry = std::make_shared<UploadRegistry>(dir.path(), crypto::SecretKey32{}, rt->clock_handle(),
                                                DataPlaneLimits{});
    ctx.registry = registry;
    ctx.clock = rt->clock_handle();
    fresh_session();
  }

  // A new session holding the file prepared afresh, its own observer and offload.
  void fresh_session(std::function<Sealed(const Id16&)> make = {}) {
    sid[0]++;
    file = make ? make(sid) : seal_file(sid, key);
    registry->set_session_key(sid, key);
    std::array<std::uint8_t, 32> eph{};
    eph.fill(0x42);
    auto token_of = registry->prepare_file(sid, eph, file.desc);
    EXPECT_TRUE(token_of);
    token = token_of.value_or("");
    recorder = std::make_shared<Recorder>();
    registry->set_observer(sid, recorder);
    offload = std::make_shared<ReorderingOffload>(rt);
    ctx.offload = offload;
  }

  // Streams frames [from, to) at the wire offset of `from`.
  std::optional<RouteReply> stream(std::vector<std::vector<std::uint8_t>> frames, std::size_t from,
                                   std::size_t break_at = SIZE_MAX) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < from; ++i) offset += file.frames[i].size();
    for (std::size_t i = from; i < frames.size(); ++i) bytes.insert(bytes.end(), frames[i].begin(), frames[i].end());
    http::LanRequest req;
    req.method = "POST";
    req.path = "/api/localsend/v2/upload-stream";
    req.query = {{"sessionId", encoding::to_hex(sid)},
                 {"fileId", encoding::to_hex(file.desc.file_id)},
                 {"token", token},
                 {"offset", std::to_string(offset)}};
    req.content_length = bytes.size();
    MemoryBody body(std::move(bytes), break_at);
    return rt->block_on(stream_upload(req, ctx, body));
  }

  std::filesystem::path partial() const {
    return dir.path() / fmt::format("{}.{}.part", encoding::to_hex(sid), encoding::to_hex(file.desc.file_id));
  }
  std::vector<std::uint8_t> partial_bytes() const {
    std::ifstream in(partial(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Whether a new stream could claim the file: the old one let it go.
  bool claim_released() {
    auto again = registry->arm(encoding::to_hex(sid), encoding::to_hex(file.desc.file_id), token, 0);
    if (!again) return false;
    registry->disarm(encoding::to_hex(sid), encoding::to_hex(file.desc.file_id));
    return true;
  }

  test::TempDir dir;
  Id16 sid{};
  crypto::SecretKey32 key;
  std::shared_ptr<SafeRuntime> rt;
  std::shared_ptr<UploadRegistry> registry;
  std::shared_ptr<ReorderingOffload> offload;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  ServerContext ctx;
  Sealed file;
  std::string token;
};

TEST_F(StreamWindowTest, FramesOpenedOutOfOrderAreCommittedInBlockOrder) {
  auto reply = stream(file.frames, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Jobs finished out of the order they were handed in: the window opened
  // later frames before earlier ones.
  EXPECT_FALSE(std::is_sorted(offload->order.begin(), offload->order.end()));
  EXPECT_EQ(recorder->committed(), one_to(kBlocks));
  EXPECT_EQ(recorder->count<UploadEvent::Completed>(), 1u);
  EXPECT_EQ(partial_bytes(), file.data);
  EXPECT_TRUE(claim_released());
}

TEST_F(StreamWindowTest, ABadFrameInTheWindowStopsTheCommitsAtIt) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::vector<std::uint8_t>>&)> spoil;
    std::string code;
  };
  const Case cases[] = {
      {"a flipped ciphertext byte", [](auto& f) { f[5][10] ^= 1; }, "verification-failed"},
      {"a frame of another block", [](auto& f) { f[5] = f[6]; }, "verification-failed"},
      {"a frame past its block's size", [](auto& f) {
         f[5].resize(4 + kBlock + 17);
         const std::uint32_t n = kBlock + 17;
         f[5][0] = static_cast<std::uint8_t>(n >> 24);
         f[5][1] = static_cast<std::uint8_t>(n >> 16);
         f[5][2] = static_cast<std::uint8_t>(n >> 8);
         f[5][3] = static_cast<std::uint8_t>(n);
       }, "truncated-frame-header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();

    auto frames = file.frames;
    c.spoil(frames);
    auto reply = stream(frames, 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.code == "verification-failed" ? 500 : 400);
    EXPECT_EQ(reply->body, error_body(c.code));
    EXPECT_FALSE(reply->keep_open);
    // Blocks 0-4 are in, nothing after the bad one, whatever the window had
    // opened behind it.
    EXPECT_EQ(recorder->committed(), one_to(5));
    EXPECT_EQ(recorder->count<UploadEvent::Completed>(), 0u);
    EXPECT_EQ(partial_bytes(), std::vector<std::uint8_t>(file.data.begin(), file.data.begin() + 5 * kBlock));
    // The uploader resumes at the committed position and the file completes.
    ASSERT_TRUE(claim_released());
    auto rest = stream(file.frames, 5);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 200);
    EXPECT_EQ(partial_bytes(), file.data);
    registry->forget_session(sid);
  }
}

TEST_F(StreamWindowTest, NothingLandsInTheFileThatTheCommitRefuses) {
  // A sender whose description declares fewer bytes than its blocks hold:
  // every frame opens and checks, but the last would carry the file past its
  // declared size. It is refused, and none of its bytes reach the disk.
  fresh_session([this](const Id16& s) {
    Sealed f = seal_file(s, key);
    f.desc.size -= 500;
    return f;
  });
  auto reply = stream(file.frames, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, error_body("truncated-frame-header"));
  EXPECT_EQ(recorder->committed(), one_to(kBlocks - 1));
  EXPECT_EQ(partial_bytes(), std::vector<std::uint8_t>(file.data.begin(), file.data.begin() + (kBlocks - 1) * kBlock));
}

TEST_F(StreamWindowTest, FramesCommittedBeforeAStreamFromTheStartAreSkippedUnread) {
  // Three blocks in; the sender starts over at offset 0 and its first three
  // frames are now garbage: they are neither opened nor written, the rest
  // commits after them and the file is whole.
  std::size_t three = 0;
  for (std::size_t i = 0; i < 3; ++i) three += file.frames[i].size();
  EXPECT_FALSE(stream(file.frames, 0, three));
  ASSERT_TRUE(claim_released());
  auto frames = file.frames;
  for (std::size_t i = 0; i < 3; ++i) std::fill(frames[i].begin() + 4, frames[i].end(), std::uint8_t{0xEE});
  auto reply = stream(frames, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(recorder->committed(), one_to(kBlocks));
  EXPECT_EQ(recorder->count<UploadEvent::Completed>(), 1u);
  EXPECT_EQ(partial_bytes(), file.data);
}

TEST_F(StreamWindowTest, AnUploadThatEndsMidWindowCommitsOnlyAnUnbrokenPrefix) {
  // The wire size of the first seven frames.
  std::size_t seven = 0;
  for (std::size_t i = 0; i < 7; ++i) seven += file.frames[i].size();
  struct Case {
    const char* name;
    std::function<void(StreamWindowTest&)> arrange;
    std::size_t break_at;
    std::optional<int> status;  // none: no answer, the connection just closes
  };
  const Case cases[] = {
      {"the peer goes away", [](StreamWindowTest&) {}, seven + 100, std::nullopt},
      {"the session is forgotten", [](StreamWindowTest& t) {
         t.offload->on_start = [&t](std::size_t seq) {
           if (seq == 4) t.registry->forget_session(t.sid);
         };
       }, SIZE_MAX, 403},
      {"the server goes away", [](StreamWindowTest& t) { t.offload->drop_from = 6; }, SIZE_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session();
    c.arrange(*this);

    auto reply = stream(file.frames, 0, c.break_at);
    EXPECT_EQ(reply.has_value(), c.status.has_value());
    if (reply && c.status) EXPECT_EQ(reply->status, *c.status);
    // Whatever was committed is a prefix of the file, block by block.
    const auto committed = recorder->committed();
    EXPECT_EQ(committed, one_to(committed.size()));
    EXPECT_LT(committed.size(), kBlocks);
    EXPECT_EQ(recorder->count<UploadEvent::Completed>(), 0u);
    const std::size_t committed_bytes = committed.size() * kBlock;
    if (std::filesystem::exists(partial())) {
      // The committed blocks are in the file; frames written ahead of
      // commits that never came may lie beyond them, for a resume to
      // overwrite or the finalize to cut.
      const auto bytes = partial_bytes();
      ASSERT_GE(bytes.size(), committed_bytes);
      EXPECT_TRUE(std::equal(file.data.begin(), file.data.begin() + static_cast<std::ptrdiff_t>(committed_bytes),
                             bytes.begin()));
    }
    if (std::string(c.name) == "the peer goes away") {
      // All it read before the break is in; the stream let the file go.
      EXPECT_EQ(committed.size(), 7u);
    }
    if (std::string(c.name) != "the session is forgotten") {
      // The uploader resumes at the committed position and the file
      // completes exactly as it was sent.
      offload->drop_from = SIZE_MAX;
      ASSERT_TRUE(claim_released());
      auto rest = stream(file.frames, committed.size());
      ASSERT_TRUE(rest);
      EXPECT_EQ(rest->status, 200);
      EXPECT_EQ(recorder->count<UploadEvent::Completed>(), 1u);
      EXPECT_EQ(partial_bytes(), file.data);
    }
    registry->forget_session(sid);
  }
}

TEST_F(StreamWindowTest, LargeBlocksLandWholeAlsoWhenTheLastIsNotPageSized) {
  // Blocks large enough to go to the disk past the page cache, the last one
  // ending inside a page; once in one body, once resumed after two blocks.
  for (const std::size_t resume_at : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(resume_at);
    fresh_session([this](const Id16& s) { return seal_file(s, key, 1 << 20, 4, 300'001); });
    if (resume_at > 0) {
      std::size_t two = 0;
      for (std::size_t i = 0; i < resume_at; ++i) two += file.frames[i].size();
      EXPECT_FALSE(stream(file.frames, 0, two));
      ASSERT_TRUE(claim_released());
    }
    auto reply = stream(file.frames, resume_at);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(recorder->committed(), one_to(4));
    EXPECT_EQ(recorder->count<UploadEvent::Completed>(), 1u);
    EXPECT_EQ(partial_bytes(), file.data);
    registry->forget_session(sid);
  }
}

}  // namespace
}  // namespace pn::transports::lan
