// Two real webrtcbin peers on loopback (the test binary runs in a network
// namespace of its own with only loopback), signalled over an in-memory
// control link: the offerer's endpoint prepares and streams to the
// answerer's receiver, which hands every frame over intact.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "domain/crypto/primitives.hpp"
#include "support/control_pipe.hpp"
#include "transports/webrtc/gst_stack.hpp"
#include "transports/webrtc/gather.hpp"
#include "transports/webrtc/peer.hpp"

namespace pn::transports::webrtc {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Appends each frame to a vector shared with the Handler, so the bytes outlive the sink, which
// belongs to the grant.
class CountingSink final : public StreamSink {
 public:
  explicit CountingSink(std::shared_ptr<std::vector<std::uint8_t>> out) : out_(std::move(out)) {}
  asio::awaitable<DcAnswer> frame(std::span<const std::uint8_t> f) override {
    out_->insert(out_->end(), f.begin(), f.end());
    co_return DcAnswer{};
  }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> out_;
};

// The answering side's policy: it accepts everything and gives every file the same token, the
// literal the test later passes to upload_stream.
class Handler final : public ReceiveRequestHandler {
 public:
  bool accepts_stream() override { return true; }
  asio::awaitable<std::expected<PrepareGrant, std::string>> prepare(transfer::PrepareUploadBody body) override {
    PrepareGrant g{body.session_id, {}};
    for (const auto& f : body.files) g.tokens[f.file_id] = "token";
    co_return g;
  }
  asio::awaitable<DcAnswer> upload(std::array<std::uint8_t, 16>, std::string, std::uint64_t,
                                   std::span<const std::uint8_t>) override {
    // The bytes are not stored here, so a body that came this way instead of as a stream would
    // fail the final comparison.
    co_return DcAnswer{};
  }
  asio::awaitable<std::expected<StreamGrant, std::string>> stream_begin(std::array<std::uint8_t, 16>, std::string,
                                                                        std::uint64_t) override {
    // Every grant's sink writes to the one received vector, so the test can compare a single
    // stream with it.
    co_return StreamGrant{1 << 20, std::make_unique<CountingSink>(received)};
  }
  std::shared_ptr<std::vector<std::uint8_t>> received = std::make_shared<std::vector<std::uint8_t>>();
};

// Serves a buffer in fixed pieces without copying. It holds a reference, so the buffer must
// outlive both this object and the spans it hands out.
class Frames final : public ChunkSource {
 public:
  explicit Frames(const std::vector<std::uint8_t>& all) : all_(all) {}
  asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(std::uint64_t i) override {
    const std::size_t piece = 200'000;
    // An empty optional marks the end. For 450,000 bytes, pieces 0 and 1 hold 200,000 each, piece
    // 2 the last 50,000, and piece 3 is the end. Pieces ignore frame boundaries, so a frame may be
    // split between two of them.
    if (i * piece >= all_.size()) co_return std::optional<std::span<const std::uint8_t>>{};
    co_return std::optional<std::span<const std::uint8_t>>{
        std::span(all_).subspan(i * piece, std::min(piece, all_.size() - i * piece))};
  }

 private:
  const std::vector<std::uint8_t>& all_;
};

TEST(GstLoopback, OffererStreamsToAnswerer) {
  ::setenv("PN_WEBRTC_STUN", "", 1);
  ::unsetenv("PN_FORCE_RELAY");
  ::unsetenv("PN_WEBRTC_TURN");
  auto stack = gst_stack(60s);
  // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
  // good result. The later checks rely on this too.
  ASSERT_TRUE(stack) << stack.error().message();

  asio::io_context ctx;
  // Without the guard run() would return as soon as it found no work, perhaps before the first
  // coroutine is spawned.
  auto work = asio::make_work_guard(ctx);
  // Coroutines run on this thread while the test thread blocks on futures; blocking on the
  // context's own thread would stop the work being waited for.
  std::thread runner([&] { ctx.run(); });
  auto [a, b] = test::make_control_pipe(ctx.get_executor());
  WebRtcEnv env;
  env.stack = ready_stack(*stack);
  env.clock = system_clock();
  env.interfaces = [] { return std::vector<LocalInterface>{{"lo", ip::make_address("127.0.0.1")}}; };
  env.deny_set = [] { return std::set<ip::address>{}; };
  const std::array<std::uint8_t, 16> sid{9, 8, 7};
  auto handler = std::make_shared<Handler>();

  // Both sides are started before either is waited for, because each needs the other's messages to
  // finish. The bounded waits come before get(), which would otherwise block without limit.
  auto answering = asio::co_spawn(ctx, accept_webrtc_peer(sid, b, handler, env), asio::use_future);
  auto offering = asio::co_spawn(ctx, open_webrtc_rung(a, sid, 30s, env), asio::use_future);
  ASSERT_EQ(offering.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(answering.wait_for(60s), std::future_status::ready);
  auto ep = offering.get();
  auto peer = answering.get();
  ASSERT_TRUE(ep) << ep.error().message();
  ASSERT_TRUE(peer) << peer.error().message();

  // Frames of varying size, 4 MiB in all.
  std::vector<std::uint8_t> body;
  // Each frame is a four-byte length, high byte first, then n bytes of pattern. The lengths run 1,
  // 8, 57, 400, 2801, 19608, 137257, 60800 and so on, never above 300,000. The size is tested
  // between frames, so the body ends on a whole frame and may pass 4 MiB.
  for (std::uint32_t n = 1; body.size() < (4u << 20); n = n * 7 % 300'000 + 1) {
    for (int s = 24; s >= 0; s -= 8) body.push_back(std::uint8_t(n >> s));
    for (std::uint32_t i = 0; i < n; ++i) body.push_back(std::uint8_t(i * 31 + n));
  }
  // The lambda captures by reference, so body and ep must stay alive until the future is ready.
  auto sent = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<DataStatus> {
        FileMeta f;
        f.file_id = Id16{1};
        f.file_name = "x";
        // The upload below repeats the session and file ids given here, and it starts only once
        // the preparation has succeeded.
        auto prep = co_await (*ep)->prepare(Id16{2}, SessionKeys64{}, {f});
        if (!prep) co_return std::unexpected(prep.error());
        Frames src(body);
        co_return co_await (*ep)->upload_stream(Id16{2}, Id16{1}, "token", 0, body.size(), src);
      },
      asio::use_future);
  ASSERT_EQ(sent.wait_for(120s), std::future_status::ready);
  auto status = sent.get();
  EXPECT_TRUE(status) << status.error().display();
  // The whole body is compared, so the length bytes must arrive as well, and in order.
  EXPECT_EQ(*handler->received, body);

  // Closing is itself a coroutine and needs the runner, so it comes before the context is stopped.
  // The join comes last, so that no thread is inside ctx when it is destroyed.
  auto closed = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await (*ep)->close();
        co_await (*peer)->close();
      },
      asio::use_future);
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
  ep->reset();
  peer->reset();
  work.reset();
  ctx.stop();
  runner.join();
}

// Gathering alone. Without an agent: a host candidate on the first address,
// bound for real, then the end; none without an address; a relay-only
// configuration is not its to gather. Over the real libnice in the module:
// what a peer connection of the same configuration offers first, and under
// a forced relay without a server, nothing but the end.
TEST(Gather, AHostCandidateNeedsNoAgentAndARelayOneGoesOverLibnice) {
  // Collects what a gathering reports: a line for each candidate, then an empty optional for the
  // end. The sink captures this, so a Got must outlive the gathering that calls it. The mutex is
  // there because calls may come from another thread than the test's.
  struct Got {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> lines;
    OnGathered sink() {
      return [this](std::optional<std::string> c) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(c));
        changed.notify_all();
      };
    }
    bool ended(std::chrono::seconds limit) {
      std::unique_lock lock(mutex);
      // The condition is checked under the lock before sleeping, so an end reported earlier is not
      // missed. The result is false when the limit passes first.
      return changed.wait_for(lock, limit, [&] { return !lines.empty() && !lines.back(); });
    }
  };
  PeerConfig config;
  config.local_addresses = {ip::make_address("127.0.0.1")};
  {
    Got got;
    auto gathering = host_gather(config, got.sink());
    ASSERT_TRUE(gathering) << gathering.error().display();
    // Nothing is waited for here: the host gathering must have reported its candidate and the end
    // by the time it returns.
    ASSERT_EQ(got.lines.size(), 2u);
    const std::string first = *got.lines.front();
    EXPECT_TRUE(first.starts_with("candidate:1 1 UDP ")) << first;
    EXPECT_NE(first.find(" 127.0.0.1 "), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with(" typ host")) << first;
    EXPECT_EQ(first.find(" 127.0.0.1 0 "), std::string::npos) << "a port was bound: " << first;
    EXPECT_FALSE(got.lines.back());
  }
  {
    Got got;
    PeerConfig none;
    ASSERT_TRUE(host_gather(none, got.sink()));
    // The single line is the end, since there was no address to offer.
    EXPECT_EQ(got.lines.size(), 1u);
    PeerConfig relay = config;
    relay.policy = IcePolicy::Relay;
    // The relay policy is refused with an error, although an address is present.
    EXPECT_FALSE(host_gather(relay, got.sink()));
  }

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  for (const IcePolicy policy : {IcePolicy::All, IcePolicy::Relay}) {
    SCOPED_TRACE(policy == IcePolicy::All ? "all" : "relay");
    PeerConfig c = config;
    c.policy = policy;
    Got got;
    auto started = asio::co_spawn(ctx, module_gather(system_clock(), 60s, c, got.sink()), asio::use_future);
    // A ready future means that gathering has started, not that it is finished; the end is awaited
    // separately below.
    ASSERT_EQ(started.wait_for(90s), std::future_status::ready);
    auto gathering = started.get();
    ASSERT_TRUE(gathering) << gathering.error().display();
    // The lines are read without the mutex further down, so the end has to be in first.
    ASSERT_TRUE(got.ended(20s));
    (*gathering)->stop();
    // No server is configured, so a relay-only gathering has no candidate to report and the end
    // stands alone.
    if (policy == IcePolicy::Relay) {
      EXPECT_EQ(got.lines.size(), 1u);
      continue;
    }
    ASSERT_GE(got.lines.size(), 2u);
    const std::string& first = *got.lines.front();
    EXPECT_TRUE(first.starts_with("candidate:")) << first;
    EXPECT_NE(first.find(" 127.0.0.1 "), std::string::npos) << first;
    EXPECT_NE(first.find(" typ host"), std::string::npos) << first;
  }
  work.reset();
  ctx.stop();
  runner.join();
}

}  // namespace
}  // namespace pn::transports::webrtc
