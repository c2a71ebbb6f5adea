#include "session/signal/relay_listener.hpp"

#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/wires/signal/signal_fixture.hpp"
#include "support/log_capture.hpp"
#include "domain/crypto/encoding.hpp"
#include "support/ws_script_server.hpp"
#include "wires/signal/client.hpp"
#include "wires/signal/relay.hpp"

namespace pn::signal_service {
namespace {

using pn::signalling::test::EchoRelay;
using pn::signalling::test::eventually;
using pn::test::LogCapture;

// Records what the listener hands its drivers; the first nearby run fails.
class Owner final : public SessionOwner {
 public:
  struct Run {
    std::string kind;
    std::optional<control::SealSaltAdv> advert;
  };
  asio::awaitable<void> handle_pair_state_line(PairStateLine) override { co_return; }
  asio::awaitable<void> run_pair_state_heartbeat(std::string, ControlTransportHandle) override { co_return; }
  asio::awaitable<Status> run_same_account_receive(SameAccountReceiveInput input) override {
    record({"hello", std::nullopt});
    (void)input;
    co_return Status{};
  }
  asio::awaitable<Status> run_nearby_receive(NearbyReceiveInput input) override {
    const bool first = record({"candidates", input.salt_advert});
    if (first) co_return fail(ErrorKind::Transport, "the peer went quiet");
    co_return Status{};
  }
  std::vector<Run> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  bool record(Run r) {
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(r));
    return runs_.size() == 1;
  }
  std::mutex mutex_;
  std::vector<Run> runs_;
};

std::vector<std::uint8_t> last_chunk(std::string_view text) {
  std::vector<std::uint8_t> c{0};
  c.insert(c.end(), text.begin(), text.end());
  return c;
}

using RelayListenerTest = pn::signalling::test::SignalTest;

// A hostile peer: junk, bytes that are not UTF-8, an oversized message and
// stray kinds between the messages that matter. The listener keeps serving,
// hands each driver the advert that came last before it, and ends when aborted.
TEST_F(RelayListenerTest, ServesThePeerThroughJunkAndFailedTransfers) {
  EchoRelay echo(device_);
  auto client = start(echo.server.url());
  ASSERT_TRUE(client);
  auto owner = std::make_shared<Owner>();
  ControlTransportHandle transport = signalling::ServerSignalTransport::open(*client, "peer");
  auto task = runtime_->spawn(serve_relay_peer(owner, "peer", transport));
  transport.reset();

  LogCapture logs;
  auto raw = [&](std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(runtime_->block_on((*client)->send_relay_chunk("peer", std::move(bytes))));
  };
  auto line = [&](const ControlMessage& m) { raw(last_chunk(*m.to_json())); };
  const control::SealSaltAdv a{std::string(32, 'a'), std::nullopt, std::nullopt};
  const control::SealSaltAdv b{std::string(32, 'b'), std::string(64, 'f'), std::nullopt};
  const ControlMessage candidates(control::Candidates{std::string(32, 'c'), {}});
  control::SessionHello hello;
  hello.session_id = std::string(32, 'c');

  raw(last_chunk("{not json"));
  raw(last_chunk(std::string("\xff\xfe", 2)));
  std::vector<std::uint8_t> big(48'001, 'x');
  big[0] = 1;
  for (int i = 0; i < 6; ++i) raw(big);
  raw(last_chunk("x"));
  line(ControlMessage(a));
  line(ControlMessage(b));
  line(ControlMessage(control::Progress{std::string(32, 'c'), std::string(32, '1'), 1, 2, 3}));
  line(candidates);
  line(candidates);
  line(ControlMessage(hello));

  ASSERT_TRUE(eventually([&] { return owner->runs().size() == 3; }));
  const auto runs = owner->runs();
  EXPECT_EQ(runs[0].kind, "candidates");
  ASSERT_TRUE(runs[0].advert);
  EXPECT_EQ(*runs[0].advert, b);
  EXPECT_EQ(runs[1].kind, "candidates");
  EXPECT_FALSE(runs[1].advert);
  EXPECT_EQ(runs[2].kind, "hello");
  EXPECT_EQ(logs.with_message("server recv listener: this transfer failed, still serving the peer").size(), 1u);
  EXPECT_GE(logs.with_message("server recv listener: non-terminal relay error, still listening").size(), 3u);

  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(eventually([&] { return (*client)->relay_peer_count() == 0; }));
}

// A hostile server: garbage frames, deliveries that break the relay rules,
// a message past the transport's 1 MiB queue and a flood of junk messages,
// all bounded. The client stays registered and the listener still serves
// the message that follows.
TEST_F(RelayListenerTest, GarbageFramesAndAFloodLeaveTheListenerServing) {
  constexpr int kFlood = 2000;
  std::atomic<bool> done{false};
  auto deliver = [](std::vector<std::uint8_t> chunk) {
    return std::string(R"({"v":1,"t":"deliver","from":"peer","payload":")") + encoding::base64_encode(chunk) + "\"}";
  };
  const ControlMessage candidates(control::Candidates{std::string(32, 'c'), {}});
  pn::test::WsScriptServer server([&](pn::test::WsPeer& p) {
    if (!pn::signalling::test::serve_registration(p, device_)) return;
    const std::vector<std::string> garbage{
        "", "not json", "[]", "{}", R"({"v":2,"t":"deliver","from":"peer","payload":"AA=="})",
        R"({"v":1,"t":"deliver","from":"peer","payload":"!!!"})", R"({"v":1,"t":"deliver","from":"peer"})",
        R"({"v":1,"t":"deliver","from":"peer","payload":""})", R"({"v":1,"t":"mystery"})",
        R"({"v":1,"t":"deliver","from":"nobody","payload":"AA=="})",
        R"({"v":1,"t":"deliver","from":"peer","payload":"AA==","payload":"AA=="})"};
    for (const auto& g : garbage) p.write(g);
    // A frame above the 65,536-byte chunk cap, then one message past the 1 MiB queue.
    p.write(deliver(std::vector<std::uint8_t>(65'537, 1)));
    std::vector<std::uint8_t> part(48'000, 'x');
    part[0] = 1;
    for (int i = 0; i < 23; ++i) p.write(deliver(part));
    p.write(deliver(last_chunk("x")));
    for (int i = 0; i < kFlood; ++i) p.write(deliver(last_chunk("{junk " + std::to_string(i))));
    p.write(deliver(last_chunk(*candidates.to_json())));
    while (p.read()) {
    }
    done = true;
  });
  LogCapture logs;
  auto client = start(server.url());
  ASSERT_TRUE(client);
  auto owner = std::make_shared<Owner>();
  ControlTransportHandle transport = signalling::ServerSignalTransport::open(*client, "peer");
  auto task = runtime_->spawn(serve_relay_peer(owner, "peer", transport));
  transport.reset();

  // The flood is read at the machine's pace (a loaded sanitizer build takes
  // many seconds): the wait lasts while the listener still gets through
  // junk, and gives up 10 s after the last line it got through.
  const auto junk_read = [&] {
    return logs.with_message("server recv listener: non-terminal relay error, still listening").size();
  };
  std::size_t read_so_far = 0;
  auto last_read = std::chrono::steady_clock::now();
  while (owner->runs().empty() && std::chrono::steady_clock::now() - last_read < std::chrono::seconds(10)) {
    if (const auto n = junk_read(); n != read_so_far) {
      read_so_far = n;
      last_read = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(owner->runs().size(), 1u) << read_so_far << " junk messages read";
  EXPECT_EQ(owner->runs()[0].kind, "candidates");
  EXPECT_TRUE((*client)->is_registered());
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

// A transfer over the relay that settled leaves a receive running on its
// wire (its mirror's), as a real one does. The listener takes the wire back
// when the transfer ends: that receive ends without a line, and the peer's
// next transfer reaches the listener instead of being swallowed.
class LeavingOwner final : public SessionOwner, public std::enable_shared_from_this<LeavingOwner> {
 public:
  asio::awaitable<void> handle_pair_state_line(PairStateLine) override { co_return; }
  asio::awaitable<void> run_pair_state_heartbeat(std::string, ControlTransportHandle) override { co_return; }
  asio::awaitable<Status> run_nearby_receive(NearbyReceiveInput) override { co_return Status{}; }
  asio::awaitable<Status> run_same_account_receive(SameAccountReceiveInput input) override {
    {
      std::lock_guard lock(mutex_);
      kept.push_back(input.transport->kept_past_session());
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](ControlTransportHandle wire, std::shared_ptr<LeavingOwner> self) -> asio::awaitable<void> {
      auto got = co_await wire->recv();
      std::lock_guard lock(self->mutex_);
      self->left_reads.push_back(got ? std::string(got->kind_name()) : got.error().message());
    }(input.transport, shared_from_this()), asio::detached);
    // Long enough for that receive to be waiting on the wire.
    asio::steady_timer t(ex, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_return Status{};
  }
  std::size_t sessions() {
    std::lock_guard lock(mutex_);
    return kept.size();
  }
  std::mutex mutex_;
  std::vector<bool> kept;
  std::vector<std::string> left_reads;
};

// Generous: the machine may be loaded.
bool within_a_minute(const std::function<bool()>& ok) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok();
}

TEST_F(RelayListenerTest, AnEndedTransferHandsTheWireBackForTheNext) {
  EchoRelay echo(device_);
  auto client = start(echo.server.url());
  ASSERT_TRUE(client);
  auto owner = std::make_shared<LeavingOwner>();
  ControlTransportHandle transport = signalling::ServerSignalTransport::open(*client, "peer");
  auto task = runtime_->spawn(serve_relay_peer(owner, "peer", transport));
  transport.reset();
  control::SessionHello hello;
  hello.session_id = std::string(32, 'c');
  auto send_hello = [&] {
    ASSERT_TRUE(runtime_->block_on((*client)->send_relay_chunk("peer", last_chunk(*ControlMessage(hello).to_json()))));
  };
  send_hello();
  ASSERT_TRUE(within_a_minute([&] { return owner->sessions() == 1; }));
  ASSERT_TRUE(within_a_minute([&] {
    std::lock_guard lock(owner->mutex_);
    return owner->left_reads.size() == 1;
  }));
  send_hello();
  ASSERT_TRUE(within_a_minute([&] { return owner->sessions() == 2; })) << "the next transfer's hello was swallowed";
  {
    std::lock_guard lock(owner->mutex_);
    EXPECT_EQ(owner->kept, (std::vector<bool>{true, true}));
    EXPECT_EQ(owner->left_reads[0], "relay wire handed back to its listener");
  }
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace pn::signal_service
