// The sender's transfer against the real receiving data plane over
// loopback: the LAN data-plane server ingests and verifies every frame, and
// a small control peer answers the sender's progress queries from the
// server's own committed positions.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/services/sessions/sender/sender_fixture.hpp"
#include "domain/crypto/merkle.hpp"
#include "domain/files/file_meta.hpp"
#include "identity/keystore/generate.hpp"
#include "services/sessions/sender/transfer.hpp"
#include "support/fill_keys.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transfer/block_seal.hpp"
#include "transports/lan/localsend/endpoint.hpp"
#include "transports/lan/server/start.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
using test::sender::Committed;
using test::sender::ControlPeer;
using test::sender::RecordingSink;

// Remembers where each finished file landed on the receiving side, and the
// committed block count after each block the receiver took in.
class CompletedFiles final : public transports::lan::UploadObserver {
 public:
  // Events of other kinds are ignored. The lock covers both maps, so a test thread can query them
  // while the data plane is still reporting. Entries are keyed by the hex form of the file id, the
  // same text the control peer uses for its lookups.
  void on_upload_event(transports::lan::UploadEvent event) override {
    std::lock_guard l(m_);
    if (auto* done = std::get_if<transports::lan::UploadEvent::Completed>(&event.value))
      paths_[encoding::to_hex(done->file_id)] = done->path;
    if (auto* p = std::get_if<transports::lan::UploadEvent::Progress>(&event.value))
      committed_[encoding::to_hex(p->file_id)].push_back(p->point.committed_blocks);
  }
  // Returns a copy, so the caller can compare it without the lock. A file with no progress yet
  // gives an empty list, because operator[] inserts one.
  std::vector<std::uint64_t> committed_counts(const std::string& fid) {
    std::lock_guard l(m_);
    return committed_[fid];
  }
  // Gives nullopt until the file's Completed event has been seen; the control peer turns that into
  // its "verified" answer.
  std::optional<std::filesystem::path> path_of(const std::string& fid) {
    std::lock_guard l(m_);
    auto it = paths_.find(fid);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::filesystem::path> paths_;
  std::map<std::string, std::vector<std::uint64_t>> committed_;
};

// A loopback TCP relay in front of the data plane that can be cut: once
// `cut_after` bytes went from the client to the server it closes every
// connection and stops listening, as a LAN path that vanished mid-file.
class CuttableRelay {
 public:
  // Everything the thread reads is set up before it starts: the listener is bound to a port the
  // kernel picks, and getsockname reads that port back into port_. port() is therefore valid as
  // soon as the constructor returns and never changes afterwards.
  CuttableRelay(std::uint16_t target, std::uint64_t cut_after) : target_(target), cut_after_(cut_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The loop looks at stop_ at least once per 10 ms poll timeout, so the join is short. Only after
  // the join may this thread touch listener_, which is already -1 if the relay was cut.
  ~CuttableRelay() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool cut() const { return cut_; }

 private:
  // One thread serves all connections. Each round rebuilds the poll set from scratch: the listener
  // first, if it is still open, then two entries per pair, client before server. The index
  // arithmetic further down depends on exactly that layout.
  void run() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    // cut_ is set last, so whoever sees cut() return true can rely on the connections and the
    // listener being closed already. Setting listener_ to -1 keeps later rounds from polling or
    // accepting, and keeps the destructor from closing the descriptor twice.
    auto end_all = [&] {
      for (auto [c, s] : pairs) {
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
        ::close(s);
      }
      pairs.clear();
      ::close(listener_);
      listener_ = -1;
      cut_ = true;
    };
    // Bounded: the test ends well within this many rounds of 10 ms.
    for (int round = 0; round < 6000 && !stop_; ++round) {
      std::vector<pollfd> fds;
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (auto [c, s] : pairs) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({s, POLLIN, 0});
      }
      // A timeout just starts another round. After a cut the set is empty and poll merely sleeps
      // its 10 ms, so the thread idles until stop_ is set.
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      std::size_t i = 0;
      // Taken before the accept below: a pair accepted in this round has no entries in fds and
      // must not be looked up there until the next round.
      const std::size_t polled = pairs.size();
      if (listener_ >= 0) {
        if (fds[0].revents & POLLIN) {
          int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(target_);
          ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
          pairs.emplace_back(c, s);
        }
        // Slot 0 belongs to the listener whether or not it had a connection waiting, so the pairs
        // start at 1.
        i = 1;
      }
      const std::size_t base = i;
      // Collects the pairs that survive this round. pairs itself is left alone during the walk,
      // because its indexes have to keep matching fds.
      std::vector<std::pair<int, int>> live;
      bool cut_now = false;
      std::size_t walked = 0;
      for (std::size_t p = 0; p < polled && !cut_now; ++p) {
        walked = p;
        bool closed = false;
        for (int dir = 0; dir < 2 && !closed && !cut_now; ++dir) {
          // Direction 0 reads from the client and 1 from the server. With the listener polled, the
          // server side of the second pair (p = 1) is entry 1 + 2 * 1 + 1 = 4.
          const pollfd& pf = fds[base + 2 * p + static_cast<std::size_t>(dir)];
          // Hang-ups and errors are taken as readable too; the read then returns 0 or -1 and the
          // pair is closed below.
          if (!(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[16384];
          const ssize_t n = ::read(pf.fd, buf, sizeof buf);
          if (n <= 0) {
            closed = true;
            break;
          }
          const int to = dir == 0 ? pairs[p].second : pairs[p].first;
          (void)::write(to, buf, static_cast<std::size_t>(n));
          // Only client-to-server bytes count, summed over all connections, and the chunk that
          // crosses the limit has already been passed on. With a limit of 40,000 and reads of up
          // to 16,384 bytes, the cut comes after 40,000 to 56,383 bytes.
          if (dir == 0 && (forwarded_ += static_cast<std::uint64_t>(n)) >= cut_after_) cut_now = true;
        }
        if (closed) {
          ::close(pairs[p].first);
          ::close(pairs[p].second);
        } else {
          // The pair that triggered the cut lands here as well, since it was not marked closed, so
          // end_all still finds it.
          live.push_back(pairs[p]);
        }
      }
      if (cut_now) {
        // The walk stopped at `walked`, so the pairs behind it, including one accepted in this
        // round, have not been looked at. They must be in the list for end_all to close them;
        // otherwise their clients would keep a connection that looks alive.
        for (std::size_t p = walked + 1; p < pairs.size(); ++p) live.push_back(pairs[p]);
        pairs = live;
        end_all();
        continue;
      }
      // Carries over the pair accepted in this round, which the walk above skipped.
      for (std::size_t p = polled; p < pairs.size(); ++p) live.push_back(pairs[p]);
      pairs = live;
    }
    // Reached with open pairs when the relay is stopped without having been cut; after a cut the
    // list is empty.
    for (auto [c, s] : pairs) {
      ::close(c);
      ::close(s);
    }
  }

  std::uint16_t target_;
  std::uint64_t cut_after_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint64_t forwarded_ = 0;
  // Both flags are shared between the relay thread and the test thread; stop_ goes one way and
  // cut_ the other.
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  // Joined in the destructor, since the thread uses the other members through `this`.
  std::thread thread_;
};

// A data endpoint that passes everything on and remembers where each of
// its uploads began.
class NotingEndpoint final : public DataEndpoint {
 public:
  explicit NotingEndpoint(std::shared_ptr<DataEndpoint> inner) : inner_(std::move(inner)) {}
  asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16 s, SessionKeys64 k, std::vector<FileMeta> f) override {
    co_return co_await inner_->prepare(s, std::move(k), std::move(f));
  }
  asio::awaitable<DataStatus> upload(Id16 s, Id16 f, std::string t, std::uint64_t o,
                                     std::span<const std::uint8_t> b) override {
    // Noted before the call goes on, so an attempt the receiver refuses is recorded like one it
    // accepts.
    note(o);
    co_return co_await inner_->upload(s, f, std::move(t), o, b);
  }
  asio::awaitable<DataStatus> upload_stream(Id16 s, Id16 f, std::string t, std::uint64_t o, std::uint64_t len,
                                            ChunkSource& src) override {
    note(o);
    co_return co_await inner_->upload_stream(s, f, std::move(t), o, len, src);
  }
  bool supports_stream() const override { return inner_->supports_stream(); }
  std::string_view path_class() const override { return inner_->path_class(); }
  asio::awaitable<void> close() override { co_await inner_->close(); }
  std::vector<std::uint64_t> offsets() {
    std::lock_guard l(m_);
    return offsets_;
  }

 private:
  // Appends in call order, which lets a test check that successive starts never move backwards.
  void note(std::uint64_t o) {
    std::lock_guard l(m_);
    offsets_.push_back(o);
  }
  std::shared_ptr<DataEndpoint> inner_;
  std::mutex m_;
  std::vector<std::uint64_t> offsets_;
};


// A slow link in front of the data plane: each frame the stream pulls takes
// 300 ms of the session's clock (and a little real time, so the wire's
// answers are read meanwhile); `on_frame` sees each pull.
class PacedEndpoint final : public DataEndpoint {
 public:
  PacedEndpoint(std::shared_ptr<DataEndpoint> inner, test::sender::TrackingClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16 s, SessionKeys64 k, std::vector<FileMeta> f) override {
    co_return co_await inner_->prepare(s, std::move(k), std::move(f));
  }
  asio::awaitable<DataStatus> upload(Id16 s, Id16 f, std::string t, std::uint64_t o,
                                     std::span<const std::uint8_t> b) override {
    co_return co_await inner_->upload(s, f, std::move(t), o, b);
  }
  // The caller's source is wrapped so that the inner endpoint pulls its frames through Paced. The
  // wrapper lives in this coroutine's frame and so outlasts the whole inner upload. `streaming` is
  // true from just before that upload until it has returned, whether it succeeded or not.
  asio::awaitable<DataStatus> upload_stream(Id16 s, Id16 f, std::string t, std::uint64_t o, std::uint64_t len,
                                            ChunkSource& src) override {
    Paced paced(*this, src);
    streaming = true;
    auto r = co_await inner_->upload_stream(s, f, std::move(t), o, len, paced);
    streaming = false;
    co_return r;
  }
  // Answers true on its own account, which leaves the choice of streaming independent of the inner
  // endpoint; upload_stream still hands the work to it.
  bool supports_stream() const override { return true; }
  std::string_view path_class() const override { return inner_->path_class(); }
  asio::awaitable<void> close() override { co_await inner_->close(); }

  // Called with the frame index before that frame is read from the real source. It runs inside the
  // streaming coroutine, so it must return quickly, and a test has to set it before the transfer
  // starts.
  std::function<void(std::uint64_t)> on_frame;
  std::atomic<bool> streaming{false};
  // Counts frames actually handed out; the end marker and failed reads are left out.
  std::atomic<std::uint64_t> pulled{0};

 private:
  class Paced final : public ChunkSource {
   public:
    Paced(PacedEndpoint& owner, ChunkSource& inner) : owner_(owner), inner_(inner) {}
    // The order matters: real time passes first, so pending control messages get a chance to be
    // handled, then the session's clock moves, then the hook looks at the state, and only then is
    // the frame read. When the hook sees index k of a stream from the file's start, frames 0 to k
    // - 1 have been handed out.
    asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(std::uint64_t k) override {
      asio::steady_timer t(co_await asio::this_coro::executor, 15ms);
      co_await t.async_wait(asio::use_awaitable);
      // Over 24 frames this adds up to 7.2 s on the session's clock, while the timer above costs
      // only about 0.36 s of real time.
      owner_.clock_.advance(300ms);
      if (owner_.on_frame) owner_.on_frame(k);
      auto got = co_await inner_.chunk(k);
      // The outer check is for a failed read, the inner one for the empty optional that marks the
      // end of the body.
      if (got && *got) ++owner_.pulled;
      co_return got;
    }

   private:
    PacedEndpoint& owner_;
    ChunkSource& inner_;
  };
  std::shared_ptr<DataEndpoint> inner_;
  test::sender::TrackingClock& clock_;
};

// What the page hears, and whether the stream was still going when it did.
class StreamingSink final : public TransferEventListener {
 public:
  explicit StreamingSink(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
  // Counts the event only if it arrives between the start and the end of a paced stream. The lock
  // is released before the event is forwarded, so the inner sink is never called with m_ held.
  void on_progress(TransferProgress p) override {
    {
      std::lock_guard l(m_);
      if (endpoint && endpoint->streaming) {
        ++during_stream;
        if (p.bytes_per_sec > 0) ++with_rate;
      }
    }
    inner_->on_progress(std::move(p));
  }
  void on_path_dropped(std::string s, std::string f) override { inner_->on_path_dropped(s, f); }
  void on_path_restored(std::string s, std::string f, std::uint64_t at) override { inner_->on_path_restored(s, f, at); }
  // Byte counts and guided steps are dropped here; the other events reach the recording sink.
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string s, std::string f) override { inner_->on_file_completed(s, f); }
  void on_session_failed(std::string s, PnError e) override { inner_->on_session_failed(s, e); }
  void on_transfer_blocked(std::string s, std::string r, bool p) override { inner_->on_transfer_blocked(s, r, p); }
  void on_transfer_resumed(std::string s, std::uint64_t at) override { inner_->on_transfer_resumed(s, at); }
  void on_guided_step(std::string, GuidedStep) override {}
  void on_transfer_cancelled(std::string s, bool by_peer) override { inner_->on_transfer_cancelled(s, by_peer); }

  // Has to be set before the session runs; with no endpoint nothing is counted. m_ is public
  // because the test locks it itself to read the two counters.
  std::shared_ptr<PacedEndpoint> endpoint;
  std::mutex m_;
  int during_stream = 0;
  int with_rate = 0;

 private:
  std::shared_ptr<RecordingSink> inner_;
};

// Holds one real data-plane server on loopback, the sender's runtime and a session id known to
// both sides. A test describes its files with file_of, picks an endpoint with endpoint_to, and
// calls session_over if it needs a full sender; the tests that drive an endpoint directly never
// create a control peer.
class SendOverLan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime runs on the same clock object the tests advance, so moving that clock can end
    // waits made inside a transfer.
    auto rt = SafeRuntime::build(RuntimeOptions{.clock = clock});
    ASSERT_TRUE(rt);
    runtime = *rt;
    auto tls = keystore::generate_tls_cert();
    // The SHA-256 of the certificate in DER form, written in hex, is the pin that endpoints, rungs
    // and sessions compare with the certificate the server shows.
    fp = encoding::to_hex(crypto::sha256(tls.cert_der));
    transports::lan::DataPlaneStart s;
    s.bind_ip = asio::ip::address_v4::loopback();
    // Port 0 lets the kernel choose a free port; the address really in use comes back as the first
    // half of the start result.
    s.port = 0;
    s.cert_der = tls.cert_der;
    s.key_der = tls.key_der;
    // The server gets a clock of its own that no test moves. Advancing the sender's clock by
    // minutes to release a wait therefore does not age the session on the receiving side.
    s.clock = server_clock;
    s.scratch_root = dir.path() / "scratch";
    s.limits.idle_session_expiry = std::chrono::hours{24 * 365};
    std::filesystem::create_directories(s.scratch_root);
    auto started = transports::lan::start_dataplane_server(std::move(s));
    ASSERT_TRUE(started) << started.error().display();
    addr = started->first;
    server = started->second;
    session_id.fill(0x5a);
    // session_over and the frames sealed by hand use this same key. If they differed, the server
    // could not open a single frame.
    server->registry().set_session_key(session_id, test::key_of(7));
    server->registry().set_observer(session_id, completed);
  }
  // Runs even when SetUp failed half-way, and some tests start no control peer, so both pointers
  // are checked. The peer's incoming side is closed before the server stops.
  void TearDown() override {
    if (peer) peer->end()->close_incoming();
    if (server) server->stop();
  }

  // The port is a parameter so that a test can go through the relay instead of straight to the
  // server. The relay passes raw bytes on, so TLS still ends at the server and the pinned
  // certificate matches on either route.
  std::shared_ptr<transports::lan::LanDataEndpoint> endpoint_to(std::uint16_t port) {
    return std::make_shared<transports::lan::LanDataEndpoint>(runtime->executor(), clock, fp,
                                                              fmt::format("https://127.0.0.1:{}", port));
  }

  // Writes the bytes to the temporary directory and returns the manifest entry for them; the file
  // must stay there, because the sender reads its blocks from that path.
  OutgoingFile file_of(const std::string& name, const std::string& bytes, std::uint32_t block) {
    test::sender::write_file(dir / name, bytes);
    if (bytes.empty()) {
      // The file description refuses empty files; an empty file is one empty block.
      FileMeta meta;
      meta.file_name = name;
      // With a single empty block, the hash of the file and the hash of its only block are the
      // same value, and the Merkle root is taken over that one leaf.
      meta.sha256 = crypto::sha256(crypto::ByteView{});
      meta.block_hashes = {meta.sha256};
      meta.merkle_root = crypto::merkle_root(meta.block_hashes);
      meta.block_size = block;
      // The id is fixed, so a manifest can hold only one empty file; a second would share its id.
      meta.file_id.fill(0xe0);
      return OutgoingFile{meta, false, dir / name};
    }
    auto meta = file_meta::describe_file(dir / name, block);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(meta) << meta.error().display();
    return OutgoingFile{*meta, false, dir / name};
  }

  // The peer answers from the server's own record of each file.
  std::shared_ptr<ControlPeer> start_peer(std::shared_ptr<test::ControlPipeEnd> end) {
    // The callback copies these shared pointers instead of capturing `this`, so it keeps the
    // server and the observer alive on its own.
    auto reg = server;
    auto done = completed;
    auto peer = std::make_shared<ControlPeer>(std::move(end), [reg, done](const std::string& sid, const std::string& fid) {
      Committed c;
      auto s = encoding::from_hex_array<16>(sid);
      auto f = encoding::from_hex_array<16>(fid);
      // A file the server has no resume point for is answered with the default Committed values,
      // not with an error.
      if (auto p = reg->registry().resume_point(*s, *f)) {
        // The two positions use different scales: offset counts plain file bytes, while sealed
        // counts bytes on the wire, where each block also carries its frame overhead.
        c.offset = p->committed_bytes;
        c.sealed = p->wire_offset;
        c.blocks = p->committed_blocks;
      }
      c.verified = done->path_of(fid).has_value();
      return c;
    });
    peer->start(runtime->executor());
    return peer;
  }

  // Wires a sender to a fresh control pipe and starts the peer on the other end before the session
  // exists, so the first message finds a reader. It replaces `peer`, and it reads `listener` at
  // once, so a test that wants its own listener must set it before calling.
  std::shared_ptr<SenderSession> session_over(std::shared_ptr<DataEndpoint> uploader,
                                              std::shared_ptr<DataSupervisor> supervisor) {
    auto [mine, theirs] = test::make_control_pipe(runtime->executor());
    peer = start_peer(theirs);
    SenderSessionInit init;
    init.peer_tls_fp = fp;
    init.peer_addr = addr;
    init.control = mine;
    init.uploader = std::move(uploader);
    init.rung_service = std::make_shared<LanRungFactory>(runtime->executor(), clock);
    init.sink = listener ? listener : std::static_pointer_cast<TransferEventListener>(sink);
    init.session_id = session_id;
    init.eph_pub.fill(0x11);
    // Must equal the key SetUp registered for this session id.
    init.session_key = test::key_of(7);
    init.supervisor = std::move(supervisor);
    init.clock = clock;
    init.runtime = runtime;
    return std::make_shared<SenderSession>(std::move(init));
  }

  test::TempDir dir;
  std::shared_ptr<test::sender::TrackingClock> clock = std::make_shared<test::sender::TrackingClock>();
  std::shared_ptr<ManualClock> server_clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime;
  std::string fp;
  asio::ip::tcp::endpoint addr;
  std::shared_ptr<transports::lan::DataPlaneServer> server;
  std::shared_ptr<CompletedFiles> completed = std::make_shared<CompletedFiles>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<TransferEventListener> listener;  // in front of `sink` when set
  std::shared_ptr<ControlPeer> peer;
  Id16 session_id{};
};

TEST_F(SendOverLan, EmptyExactAndOneByteOverFilesArriveVerifiedAndIdentical) {
  constexpr std::uint32_t kBlock = 1024;
  // The sizes are 0, 3072 and 3073 bytes. At 1024 bytes a block they give one empty block, three
  // full ones, and three full ones plus a block of a single byte.
  const std::vector<std::string> contents = {"", test::sender::pattern(3 * kBlock, 1),
                                             test::sender::pattern(3 * kBlock + 1, 2)};
  std::vector<OutgoingFile> manifest;
  for (std::size_t i = 0; i < contents.size(); ++i) manifest.push_back(file_of(fmt::format("f{}", i), contents[i], kBlock));
  EXPECT_EQ(manifest[0].desc.block_hashes.size(), 1u);
  EXPECT_EQ(manifest[1].desc.block_hashes.size(), 3u);
  EXPECT_EQ(manifest[2].desc.block_hashes.size(), 4u);

  // No supervisor: these transfers run over the one endpoint and have no second path to change to.
  auto session = session_over(endpoint_to(addr.port()), nullptr);
  auto result = runtime->block_on(start_transfer(manifest, session));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(session->state(), SendState::Completed);
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const std::string fid = encoding::to_hex(manifest[i].desc.file_id);
    auto landed = completed->path_of(fid);
    ASSERT_TRUE(landed) << i;
    EXPECT_EQ(test::sender::read_file(*landed), contents[i]) << i;
    // Exactly one completion per file; a repeated report would fail here just as a missing one
    // would.
    EXPECT_EQ(sink->count_of("completed " + fid), 1u);
  }
  EXPECT_EQ(sink->count_of("failed"), 0u);
}

// Zero bytes in frame-sized chunks: a body the sockets take in whole.
class EndlessZeros final : public ChunkSource {
 public:
  // An empty optional ends the body after 21 chunks, 86,436 bytes in all. Each chunk is a view of
  // the same member buffer, so the source must outlive the upload.
  asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(std::uint64_t k) override {
    if (k >= kChunks) co_return std::optional<std::span<const std::uint8_t>>{};
    co_return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(zeros_));
  }
  static constexpr std::uint64_t kChunks = 21;
  static constexpr std::size_t kChunk = 4116;

 private:
  std::vector<std::uint8_t> zeros_ = std::vector<std::uint8_t>(kChunk);
};

TEST_F(SendOverLan, AStreamRefusedWhileItsBodyWasGoingOutLeavesNoConnectionBehind) {
  auto file = file_of("refused", test::sender::pattern(3 * 1024, 5), 1024);
  auto endpoint = endpoint_to(addr.port());
  SessionKeys64 keys{};
  const auto key = test::key_of(7);
  // The 64-byte key block has two halves, and the 32-byte session key goes into the second one,
  // bytes 32 to 63.
  std::copy_n(key.data(), 32, keys.data() + 32);
  auto prepared = runtime->block_on(endpoint->prepare(session_id, keys, {file.desc}));
  ASSERT_TRUE(prepared) << prepared.error().display();
  const std::string token = prepared->tokens.at(encoding::to_hex(file.desc.file_id));

  // The data plane refuses the offset as soon as it has the head, and stops
  // reading; the body's writes then fail.
  auto refused = std::async(std::launch::async, [&] {
    EndlessZeros zeros;
    // Offset 5 lies inside the first block, where no frame can begin, so the head alone is reason
    // enough to refuse. The announced length matches what EndlessZeros delivers.
    return runtime->block_on(endpoint->upload_stream(session_id, file.desc.file_id, token, 5,
                                                     EndlessZeros::kChunks * EndlessZeros::kChunk, zeros));
  });
  // This is real time, so a hang shows up as a failure here even though the session's clock stands
  // still.
  ASSERT_EQ(refused.wait_for(20s), std::future_status::ready);
  auto status = refused.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, DataEndpointError::Kind::NonBoundaryOffset) << status.error().display();

  // Closing does not wait on that connection (the clock never moves here),
  // and the next request goes out on a fresh one.
  auto closed = std::async(std::launch::async, [&] { runtime->block_on(endpoint->close()); });
  if (closed.wait_for(20s) != std::future_status::ready) {
    // Moving the clock lets the close finish, so the task is over before the test reports its
    // failure and returns.
    clock->advance(10min);  // the close's own limit ends it
    closed.wait();
    FAIL() << "close waited on a connection cut short";
  }
  auto info = runtime->block_on(endpoint->exchange("GET", fmt::format("{}/info", transports::lan::kDataBasePath), {}));
  ASSERT_TRUE(info) << info.error().display();
  // What counts is that an HTTP answer comes back at all after the close; 403 is the status this
  // bare request is expected to get.
  EXPECT_EQ(info->status, 403);
}

// Frames handed out as they are.
class FramesSource final : public ChunkSource {
 public:
  // Owns the frames, so the views that chunk() returns stay valid as long as the source does.
  explicit FramesSource(std::vector<std::vector<std::uint8_t>> frames) : frames_(std::move(frames)) {}
  asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(std::uint64_t k) override {
    if (k >= frames_.size()) co_return std::optional<std::span<const std::uint8_t>>{};
    co_return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(frames_[k]));
  }

 private:
  std::vector<std::vector<std::uint8_t>> frames_;
};

// The receiver reads a frame while it takes in the one before: a frame
// refused by its check ends the stream, and the frame read behind it is
// never taken in.
TEST_F(SendOverLan, AFrameRefusedMidStreamCommitsNothingAfterIt) {
  auto file = file_of("mid", test::sender::pattern(4 * 1024, 6), 1024);
  auto endpoint = endpoint_to(addr.port());
  SessionKeys64 keys{};
  auto prepared = runtime->block_on(endpoint->prepare(session_id, keys, {file.desc}));
  ASSERT_TRUE(prepared) << prepared.error().display();
  const std::string token = prepared->tokens.at(encoding::to_hex(file.desc.file_id));

  // The real frame source seals the blocks with the file key derived from the session key SetUp
  // registered, so each frame is genuine until one is altered on purpose.
  auto source = transfer::FileFrameSource::open(file.path, file.desc, session_id,
                                                transfer::derive_file_key(test::key_of(7), file.desc.file_id));
  ASSERT_TRUE(source) << source.error().display();
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto f = source->frame(i);
    ASSERT_TRUE(f) << f.error().display();
    // Copied into separate buffers, so that one frame can be damaged without touching the file or
    // the source.
    frames.emplace_back(f->begin(), f->end());
  }
  // The third frame's tag no longer opens; the fourth is read meanwhile
  // (the body is read whole, so the answer is not cut off by unread bytes).
  frames[2][10] ^= 0x01;
  // The file is exactly four full blocks, so the length on the wire is four times the block size
  // plus the frame overhead.
  const std::uint64_t length = 4 * (1024 + transfer::kFrameOverhead);
  FramesSource body(std::move(frames));
  auto status = runtime->block_on(endpoint->upload_stream(session_id, file.desc.file_id, token, 0, length, body));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, DataEndpointError::Kind::HttpStatus) << status.error().display();
  EXPECT_EQ(status.error().status, 500);
  EXPECT_NE(status.error().text.find("verification-failed"), std::string::npos) << status.error().text;
  // Commits are reported after the first and second blocks only. The fourth frame is intact and
  // may already have been read, but counting it would leave a hole where the third belongs.
  EXPECT_EQ(completed->committed_counts(encoding::to_hex(file.desc.file_id)), (std::vector<std::uint64_t>{1, 2}));
  auto point = server->registry().resume_point(session_id, file.desc.file_id);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->committed_blocks, 2u);
}

// Both rungs over the pinned data plane: the right certificate opens them
// (their endpoints are the LAN's), another one refuses them with one warning
// that names the rung's class and keeps its detail short.
TEST_F(SendOverLan, ARungMeetingAnotherCertificateWarnsWithItsClassAndFails) {
  LanRungFactory rungs(runtime->executor(), clock);
  const std::string url = fmt::format("https://127.0.0.1:{}", addr.port());
  // Sixty-four hex digits have the length of a SHA-256 fingerprint, so the rung fails on the
  // comparison and not on a malformed pin.
  const std::string other(64, 'a');
  struct Case {
    std::shared_ptr<DataRung> right, wrong;
    std::uint8_t lane;
    std::string_view name;
  };
  // The right and the wrong rung of each case point at the same address and differ only in the
  // pin, so nothing else can explain the refusal.
  for (const Case& c : {Case{rungs.lan_rung(fp, url), rungs.lan_rung(other, url), kLaneLanDirect, "LanDirect"},
                        Case{rungs.peer_wifi_rung(fp, url), rungs.peer_wifi_rung(other, url), kLanePeerWifi,
                             "PeerWifi"}}) {
    SCOPED_TRACE(std::string(c.name));
    // A new capture for each round, so the count of exactly one warning applies to this rung
    // alone.
    test::LogCapture logs;
    EXPECT_EQ(c.right->lane_class(), c.lane);
    auto opened = runtime->block_on(c.right->open());
    ASSERT_TRUE(opened) << opened.error().display();
    // The path class belongs to the endpoint and the lane class to the rung; that is why a
    // PeerWifi rung also opens an endpoint that calls itself "lan-direct".
    EXPECT_EQ((*opened)->path_class(), "lan-direct");
    runtime->block_on((*opened)->close());
    EXPECT_TRUE(logs.with_message("a data endpoint answered with the WRONG pinned certificate; refusing this rung").empty());

    auto refused = runtime->block_on(c.wrong->open());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_pin_mismatch(refused.error())) << refused.error().display();
    auto warned = logs.with_message("a data endpoint answered with the WRONG pinned certificate; refusing this rung");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, "pn::wire::lan");
    EXPECT_EQ(warned[0].field("class"), std::string(c.name));
    const auto detail = warned[0].field("detail").value_or("");
    EXPECT_FALSE(detail.empty());
    EXPECT_LE(detail.size(), 160u);
    // The detail has to be the beginning of the full error text. An empty detail would pass this
    // comparison, which is why it is ruled out above.
    EXPECT_EQ(refused.error().display().substr(0, detail.size()), detail);
  }
}

TEST_F(SendOverLan, ACutLanPathResumesAtTheCommittedOffsetOverTheSecondRung) {
  constexpr std::uint32_t kBlock = 4096;
  // 98,381 bytes: 24 full blocks and a last one of 77 bytes, 25 in all.
  const std::string bytes = test::sender::pattern(24 * kBlock + 77, 3);
  auto file = file_of("big", bytes, kBlock);
  const auto sealed = transfer::sealed_block_offsets(file.desc);

  // The count includes the TLS handshake and request heads. The limit is far below the file's
  // size, so the path breaks while blocks are still on their way.
  CuttableRelay relay(addr.port(), 40'000);
  // Only the first endpoint goes through the relay. Both end at the same server, so the second
  // path finds what the first one committed.
  auto first = std::make_shared<NotingEndpoint>(endpoint_to(relay.port()));
  auto second = std::make_shared<NotingEndpoint>(endpoint_to(addr.port()));
  auto lan = std::make_shared<LanRungFactory>(runtime->executor(), clock)
                 ->lan_rung(fp, fmt::format("https://127.0.0.1:{}", relay.port()));
  auto wifi = std::make_shared<test::sender::ScriptedRung>(kLanePeerWifi, *clock);
  wifi->push(second);
  auto supervisor = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<DataRung>>{wifi, lan});
  EXPECT_EQ(supervisor->rung_classes(), (std::vector<std::uint8_t>{0, 1}));

  auto session = session_over(first, supervisor);
  // The receiver may still hold the stream of the cut body when the second
  // path asks for it; each wait the sender makes for it to let go is let through.
  std::atomic<bool> over{false};
  // Moves the clock on only when a wait of kStreamSettleMs is pending, so no other time passes for
  // the transfer. The thread uses locals by reference and must be joined before the test can
  // return; that is why the fatal checks come after the join.
  std::thread pump([&] {
    for (int i = 0; i < 600 && !over; ++i)
      if (clock->wait_for_deadline(clock->monotonic_ms() + kStreamSettleMs, 50ms))
        clock->advance(std::chrono::milliseconds{kStreamSettleMs});
  });
  auto rt = runtime;
  // The transfer blocks a thread of its own, leaving this one free to watch the real-time limit.
  auto done = std::async(std::launch::async, [rt, file, session] { return rt->block_on(start_transfer({file}, session)); });
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  // Remembers the timeout in `ended` and then releases the transfer, since done.get() would
  // otherwise wait for good. The failure is reported further down.
  if (!ended) clock->advance(10min);  // every wait of the transfer ends
  auto result = done.get();
  over = true;
  pump.join();
  ASSERT_TRUE(ended) << "the transfer did not end within 30 s";
  ASSERT_TRUE(result) << result.error().display();
  // Without this check the test could pass with the whole file sent over the first path.
  EXPECT_TRUE(relay.cut());

  const std::string fid = encoding::to_hex(file.desc.file_id);
  auto landed = completed->path_of(fid);
  ASSERT_TRUE(landed);
  EXPECT_EQ(test::sender::read_file(*landed), bytes);

  // The second path began where the receiver said it had committed; a try
  // it refused because it was still taking in the cut body only moved the
  // start on to the receiver's later position.
  const auto tried = second->offsets();
  ASSERT_FALSE(tried.empty());
  EXPECT_LE(tried.size(), supervisor->heal_allowance());
  EXPECT_TRUE(std::is_sorted(tried.begin(), tried.end()));
  // Each start has to be a frame boundary on the wire and come before the end; a start inside a
  // frame would not line up with a sealed block.
  for (auto o : tried) {
    EXPECT_NE(std::find(sealed.begin(), sealed.end(), o), sealed.end()) << o;
    EXPECT_LT(o, sealed.back());
  }
  // No block was taken in twice: one commit per block, in order.
  std::vector<std::uint64_t> each(file.desc.block_hashes.size());
  for (std::size_t i = 0; i < each.size(); ++i) each[i] = i + 1;
  EXPECT_EQ(completed->committed_counts(fid), each);
  EXPECT_EQ(sink->count_of("dropped"), 1u);
  EXPECT_EQ(sink->count_of(fmt::format("restored {}", tried.front())), 1u);
  EXPECT_EQ(wifi->opened_at().size(), 1u);
  EXPECT_EQ(session->fields().lock()->data_lane, kLanePeerWifi);
}


// Progress comes while the blocks stream, with a rate, and the session
// knows the receiver's position mid-way (the committed-offset command's
// answer while the transfer holds the wire).
TEST_F(SendOverLan, ProgressAndTheCommittedPositionArriveWhileTheBlocksStream) {
  constexpr std::uint32_t kBlock = 4096;
  const std::string bytes = test::sender::pattern(24 * kBlock, 8);
  auto file = file_of("paced", bytes, kBlock);
  const std::string fid = encoding::to_hex(file.desc.file_id);
  auto paced = std::make_shared<PacedEndpoint>(endpoint_to(addr.port()), *clock);
  auto streaming = std::make_shared<StreamingSink>(sink);
  streaming->endpoint = paced;
  // Set before session_over, which picks the listener while it builds the session.
  listener = streaming;
  auto session = session_over(paced, nullptr);
  std::optional<CommittedOffsets> mid;
  std::optional<transports::lan::ResumePoint> held;
  paced->on_frame = [&](std::uint64_t k) {
    if (k != 18) return;
    // The sender's view is read before the server's. The server's count can only grow in between,
    // so the comparison below holds even if a block is committed between the two reads.
    mid = session->last_committed(fid);
    held = server->registry().resume_point(session_id, file.desc.file_id);
  };
  auto rt = runtime;
  auto done = std::async(std::launch::async, [rt, file, session] { return rt->block_on(start_transfer({file}, session)); });
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  if (!ended) clock->advance(10min);
  auto result = done.get();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(test::sender::read_file(*completed->path_of(fid)), bytes);
  {
    std::lock_guard l(streaming->m_);
    // About one answer per second of the link's time: 7 s of streaming.
    EXPECT_GE(streaming->during_stream, 5);
    EXPECT_GE(streaming->with_rate, 4);
  }
  ASSERT_TRUE(mid);
  ASSERT_TRUE(held);
  // At index 18 the sender has handed out 18 frames, 0 to 17. Answers come about once a second and
  // a frame takes 300 ms, so the sender's knowledge may trail the server by up to three blocks,
  // but it must never run ahead of it.
  EXPECT_GE(mid->block_index, 10u);
  EXPECT_LE(mid->block_index, held->committed_blocks);
  EXPECT_LE(held->committed_blocks - mid->block_index, 3u);
  // After the transfer the known position is the full count, all 24 blocks.
  EXPECT_EQ(session->last_committed(fid)->block_index, 24u);
}

// The receiver's cancel is read while the stream runs: the stream stops
// within a frame or two instead of running to the end of the file.
TEST_F(SendOverLan, APeerCancelStopsTheStreamWithinABlock) {
  constexpr std::uint32_t kBlock = 4096;
  // Forty blocks, so a stream that ignored the cancel would pull far more frames than the limit
  // checked below.
  auto file = file_of("cancelled", test::sender::pattern(40 * kBlock, 9), kBlock);
  auto paced = std::make_shared<PacedEndpoint>(endpoint_to(addr.port()), *clock);
  auto session = session_over(paced, nullptr);
  std::atomic<std::uint64_t> cancelled_at{0};
  auto end = peer->end();
  const std::string sid = session->session_id_text();
  paced->on_frame = [&](std::uint64_t k) {
    if (k != 6) return;
    // Recorded before the cancel is sent, so frames pulled while the message is under way count
    // against the limit.
    cancelled_at = paced->pulled.load();
    // The hook is an ordinary function and cannot wait, so the send is spawned. The pipe end and
    // the session id are passed as arguments, not captured, because the lambda object is gone
    // after this statement while the coroutine's own copies live on.
    asio::co_spawn(runtime->executor(),
                   [](std::shared_ptr<test::ControlPipeEnd> end, std::string sid) -> asio::awaitable<void> {
                     ControlMessage cancel(control::Cancel{sid, std::string("user")});
                     (void)co_await end->send(cancel);
                   }(end, sid),
                   asio::detached);
  };
  auto rt = runtime;
  auto done = std::async(std::launch::async, [rt, file, session] { return rt->block_on(start_transfer({file}, session)); });
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  if (!ended) clock->advance(10min);
  auto result = done.get();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "send session cancelled");
  // The hook runs before frame 6 is read, so with 6 frames out the limit is 8: frame 6 itself and
  // one more.
  EXPECT_LE(paced->pulled.load(), cancelled_at.load() + 2);
  EXPECT_EQ(sink->count_of("cancelled by peer"), 1u);
  // A cancel by the peer ends the transfer with an error result, but the listener must not hear of
  // it as a failure.
  EXPECT_EQ(sink->count_of("failed"), 0u);
  EXPECT_EQ(session->state(), SendState::Ended);
}

// The user pauses mid-stream: the stream stops, and the resume is reported
// at the receiver's committed position, where the file then goes on.
TEST_F(SendOverLan, APauseMidStreamResumesWhereTheReceiverHoldsTheFile) {
  constexpr std::uint32_t kBlock = 4096;
  const std::string bytes = test::sender::pattern(24 * kBlock, 10);
  auto file = file_of("paused", bytes, kBlock);
  const std::string fid = encoding::to_hex(file.desc.file_id);
  const auto sealed = transfer::sealed_block_offsets(file.desc);
  auto paced = std::make_shared<PacedEndpoint>(endpoint_to(addr.port()), *clock);
  auto session = session_over(paced, nullptr);
  std::atomic<bool> paused_once{false};
  paced->on_frame = [&](std::uint64_t k) {
    // After the resume a new stream may reach index 8 as well; the exchange makes sure only the
    // first time pauses.
    if (k == 8 && !paused_once.exchange(true)) session->pause();
  };
  auto rt = runtime;
  auto done = std::async(std::launch::async, [rt, file, session] { return rt->block_on(start_transfer({file}, session)); });
  // Waits up to 10 s of real time until the session is paused and the peer has received the pause
  // message. Either alone could be true while the other is still on its way.
  for (int i = 0; i < 2000 && !(session->is_paused() && peer->count("pause") == 1); ++i) std::this_thread::sleep_for(5ms);
  // The transfer must already be waiting on its pause poll before the clock moves. If the clock
  // were advanced first, the wait would start from the later time and nothing would end it.
  ASSERT_TRUE(clock->wait_for_deadline(clock->monotonic_ms() + kPausePollMs));
  ASSERT_TRUE(session->resume());
  clock->advance(std::chrono::milliseconds{kPausePollMs});
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  if (!ended) clock->advance(10min);
  auto result = done.get();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(test::sender::read_file(*completed->path_of(fid)), bytes);
  const auto events = sink->events();
  auto resumed = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("resumed ", 0) == 0; });
  ASSERT_NE(resumed, events.end());
  // The event text is "resumed " followed by the offset, so the number starts at character 8.
  const std::uint64_t at = std::stoull(resumed->substr(8));
  // Strictly between the start and the end: the file went on from the middle instead of being sent
  // again from zero. The check after this one demands a frame boundary too.
  EXPECT_GT(at, 0u);
  EXPECT_LT(at, sealed.back());
  EXPECT_NE(std::find(sealed.begin(), sealed.end(), at), sealed.end()) << at;
  EXPECT_EQ(peer->count("resume"), 1u);
}

}  // namespace
}  // namespace pn::sessions
