#include "session/signal/signal_service.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "core/wires/signal/signal_fixture.hpp"
#include "session/app_lifecycle.hpp"
#include "session/friends/friends_service.hpp"
#include "support/due_sleepers.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"
#include "wires/signal/client.hpp"

namespace pn::signal_service {
namespace {

using namespace std::chrono_literals;
using pn::signalling::test::eventually;
using pn::signalling::test::serve_registration;
using pn::signalling::test::settled;
using pn::signalling::test::settled_count;
using pn::signalling::test::device_of;
using pn::signalling::test::registering;
using pn::signalling::test::TestDevice;
using pn::test::LogCapture;
using pn::test::WsPeer;
using pn::test::WsScriptServer;

class Lanes final : public UnifiedDeviceListener {
 public:
  void on_device_appeared(UnifiedDevice d) override { record(std::move(d)); }
  void on_device_updated(UnifiedDevice d) override { record(std::move(d)); }
  void on_device_lost(std::string) override {}
  std::vector<UnifiedDevice> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void record(UnifiedDevice d) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(d));
  }
  std::mutex mutex_;
  std::vector<UnifiedDevice> seen_;
};

class SignalServiceTest : public ::testing::Test {
 protected:
  SignalServiceTest() {
    fx.make_account();
    session = fx.open();
    device = device_of(*session->identity_ids());
  }
  ~SignalServiceTest() override { session->signal_service()->clear_server(); }
  SignalService& service() { return *session->signal_service(); }

  pn::test::SessionFixture fx;
  std::shared_ptr<CoreSession> session;
  TestDevice device;
};

TEST_F(SignalServiceTest, ServerUrlMustBeWebSocket) {
  const std::pair<std::string, bool> cases[] = {
      {"ws://127.0.0.1:1/ws", true}, {"wss://", true},        {"ws://", true},      {"https://x", false},
      {"WSS://x", false},            {" ws://x", false},      {"ws:/x", false},     {"", false},
  };
  for (const auto& [url, ok] : cases) {
    session->signal_service()->clear_server();
    auto r = session->signal_service()->set_server_url(url);
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().display(), "invalid argument: server url must start with ws:// or wss://");
      EXPECT_FALSE(session->link_book().cells.signal_url.lock()->has_value()) << url;
    } else {
      EXPECT_EQ(*session->link_book().cells.signal_url.lock(), url);
    }
  }
}

TEST_F(SignalServiceTest, EnsureStartsOneClientAndStopTearsItDown) {
  auto lanes = std::make_shared<Lanes>();
  session->set_unified_listener(lanes);
  std::atomic<int> ended{0};  // WebSocket sessions, not the TURN task's request
  WsScriptServer server([&](WsPeer& p) {
    registering(device)(p);
    ++ended;
  });
  EXPECT_EQ(service().ensure().error().message(), "no signal server configured");
  ASSERT_TRUE(session->signal_service()->set_server_url(server.url()));
  ASSERT_TRUE(service().ensure());
  ASSERT_TRUE(service().ensure());
  // The TURN credential task's plain request may come to the same port.
  EXPECT_EQ(server.upgrades(), 1u);
  EXPECT_NE(session->signal_service()->signal_client(), nullptr);
  // One relay listener for the roster's device (this one), the push task
  // and the TURN credential task (the account server is the same origin).
  EXPECT_EQ(service().listener_count(), 3u);

  service().apply_same_account_online(std::vector<std::string>(512, "d"));
  EXPECT_TRUE(service().same_account_online().has_value());
  LogCapture logs;
  std::vector<std::string> many;
  for (int i = 0; i < 513; ++i) many.push_back(std::to_string(i));
  service().apply_same_account_online(many);
  EXPECT_EQ(service().same_account_online()->size(), 1u);
  ASSERT_EQ(logs.with_message("device_presence online set exceeds the roster ceiling — frame ignored").size(), 1u);

  session->signal_service()->clear_server();
  EXPECT_EQ(session->signal_service()->signal_client(), nullptr);
  EXPECT_EQ(service().listener_count(), 0u);
  EXPECT_FALSE(service().same_account_online().has_value());
  EXPECT_FALSE(session->link_book().cells.signal_url.lock()->has_value());
  ASSERT_TRUE(eventually([&] { return ended == 1; }));
  const auto seen = lanes->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back().on_server);
  EXPECT_EQ(seen.back().device_id, device.id);
}

// The friend listener's events, from whichever thread delivers them.
class Heard final : public FriendEventListener {
 public:
  void on_event(FriendEvent e) override {
    std::lock_guard lock(mutex_);
    kinds_.push_back(e.kind);
  }
  std::size_t count(FriendEvent::Kind k) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(kinds_.begin(), kinds_.end(), k));
  }

 private:
  std::mutex mutex_;
  std::vector<FriendEvent::Kind> kinds_;
};

// Pushes are handled in arrival order: a device_presence frame without its
// online set says nothing of this account's devices, and a friend_request
// after it reaches the friend listener.
TEST_F(SignalServiceTest, ADevicePresencePushWithoutItsSetLeavesTheOnlineDevices) {
  auto heard = std::make_shared<Heard>();
  session->friend_events().set_listener(heard);
  WsScriptServer server([&](WsPeer& p) {
    if (!serve_registration(p, device)) return;
    p.write(R"({"v":1,"t":"device_presence","online_devices":["sib"]})");
    p.write(R"({"v":1,"t":"device_presence"})");
    p.write(R"({"v":1,"t":"friend_request","from_account":")" + std::string(64, 'a') + "\"}");
    while (p.read()) {
    }
  });
  ASSERT_TRUE(session->signal_service()->set_server_url(server.url()));
  ASSERT_TRUE(service().ensure());
  ASSERT_TRUE(eventually([&] { return heard->count(FriendEvent::Kind::FriendRequest) == 1; }));
  EXPECT_EQ(service().same_account_online(), std::optional<std::set<std::string>>(std::set<std::string>{"sib"}));
}

// The start subscribes a relay listener per known device of each friend;
// a friend whose devices are not known yet (cold) gets none; a blocked
// contact none; a second start after the stop subscribes them afresh.
TEST_F(SignalServiceTest, StartSubscribesTheKnownDevicesOfFriends) {
  {
    auto store = session->contact_store.lock();
    store->fields["contact.warm-acct"] = VersionedField{nlohmann::ordered_json{{"level", "friend"}}, 1, 1, "w"};
    store->fields["contact.cold-acct"] = VersionedField{nlohmann::ordered_json{{"level", "friend"}}, 1, 1, "w"};
    store->fields["contact.blocked-acct"] = VersionedField{nlohmann::ordered_json{{"level", "blocked"}}, 1, 1, "w"};
  }
  {
    auto known = session->friend_device_ids.lock();
    (*known)["warm-acct"] = {{"fd-1", std::nullopt}, {"fd-2", std::nullopt}};
    (*known)["blocked-acct"] = {{"bd-1", std::nullopt}};
  }
  LogCapture logs;
  WsScriptServer server(registering(device));
  ASSERT_TRUE(session->signal_service()->set_server_url(server.url()));
  ASSERT_TRUE(service().ensure());
  // This device's roster listener, the push task, the TURN task and the two friend devices.
  EXPECT_EQ(service().listener_count(), 5u);
  auto sweep = logs.with_message("friend recv sweep: warm (synchronous subscribe) vs cold (async key-fetch)");
  ASSERT_EQ(sweep.size(), 1u);
  EXPECT_EQ(sweep[0].field("warm"), "1");
  EXPECT_EQ(sweep[0].field("cold"), "1");
  // However often the friends are swept, each device keeps one listener.
  auto& friends_service = static_cast<friends::FriendsService&>(session->friends());
  friends_service.friend_recv_sweep({"warm-acct"});
  friends_service.sweep_all_friends();
  EXPECT_EQ(service().listener_count(), 5u);
  session->signal_service()->stop_signal_client();
  EXPECT_EQ(service().listener_count(), 0u);
  ASSERT_TRUE(service().ensure());
  EXPECT_EQ(service().listener_count(), 5u);
}

TEST_F(SignalServiceTest, AStartThatFailsLeavesNoClientAndTheOldUrl) {
  std::atomic<int> ended{0};  // WebSocket sessions, not the TURN task's request
  WsScriptServer server([&](WsPeer& p) {
    registering(device)(p);
    ++ended;
  });
  ASSERT_TRUE(session->signal_service()->set_server_url(server.url()));
  ASSERT_TRUE(service().ensure());
  WsScriptServer refusing([](WsPeer& p) { p.read(); });
  const std::string bad = refusing.url();
  refusing.close_listener();
  auto r = service().start_client(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(session->signal_service()->signal_client(), nullptr);
  EXPECT_EQ(*session->link_book().cells.signal_url.lock(), server.url());
  ASSERT_TRUE(eventually([&] { return ended == 1; }));
}

TEST_F(SignalServiceTest, ForegroundKickIsDeferredThenReplayedOnce) {
  LogCapture logs;
  // Registrations, not connections: the TURN task's request reaches this server too.
  std::atomic<int> sessions{0};
  WsScriptServer server([&](WsPeer& p) {
    ++sessions;
    registering(device)(p);
  });
  service().kick();
  EXPECT_EQ(logs.with_message("WS kick deferred — no signal server configured yet (replayed on set_server_url)").size(), 1u);
  ASSERT_TRUE(session->signal_service()->set_server_url(server.url()));
  ASSERT_TRUE(session->signal_service()->set_server_url(server.url()));
  EXPECT_EQ(logs.with_message("replaying the deferred WS kick (server now configured)").size(), 1u);
  ASSERT_TRUE(eventually([&] { return session->signal_service()->signal_client() != nullptr; }));
  service().kick();
  service().kick();
  ASSERT_TRUE(eventually([&] { return !session->signal_service()->signal_client() || sessions == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sessions, 1);
}

TEST_F(SignalServiceTest, IdleWatchdogClosesAfterSixtySecondsInTheBackground) {
  std::atomic<int> ended{0};  // WebSocket sessions, not the TURN task's request
  WsScriptServer server([&](WsPeer& p) {
    registering(device)(p);
    ++ended;
  });
  ASSERT_TRUE(session->signal_service()->set_server_url(server.url()));
  session->on_app_foreground(false);
  // The session's own timers, then the client's keepalive window, the
  // watchdog's tick and the TURN task's minute; a write's deadline goes
  // before time moves again. The watchdog's tick is told from the other
  // sleepers by its deadline, 15 s from its arming (`others` were due at
  // that instant already), so time moves only once it waits.
  const auto base = settled_count(*fx.clock);
  ASSERT_TRUE(base);
  auto tick_armed = [&](std::size_t others) {
    return eventually([&] { return pn::test::sleepers_due_at(*fx.clock, kIdleTick) > others; });
  };
  std::size_t others = pn::test::sleepers_due_at(*fx.clock, kIdleTick);
  ASSERT_TRUE(service().ensure());
  ASSERT_TRUE(tick_armed(others));
  ASSERT_TRUE(settled(*fx.clock, *base + 3));
  for (int tick = 1; tick <= 3; ++tick) {
    others = pn::test::sleepers_due_at(*fx.clock, 2 * kIdleTick);
    fx.advance(15s);
    ASSERT_TRUE(tick_armed(others)) << tick;
    ASSERT_TRUE(settled(*fx.clock, *base + 3)) << tick;
  }
  EXPECT_NE(session->signal_service()->signal_client(), nullptr);  // 45 s idle
  fx.advance(15s);
  ASSERT_TRUE(eventually([&] { return session->signal_service()->signal_client() == nullptr; }));
  ASSERT_TRUE(eventually([&] { return ended == 1; }));
  (void)app_lifecycle::record_edge(false, sm::next_lifecycle_seq());
}

TEST_F(SignalServiceTest, AnchorOpensOnDemandWithTheSaltAdvertFirst) {
  std::promise<std::string> first;
  std::atomic<bool> taken{false};
  std::atomic<int> sessions{0};
  WsScriptServer server([&](WsPeer& p) {
    ++sessions;
    if (!serve_registration(p, device)) return;
    while (auto m = p.read())
      if (!taken.exchange(true)) first.set_value(*m);
  });
  EXPECT_FALSE(session->signal_service()->open_server_anchor("peer")->has_value());  // no server configured
  ASSERT_TRUE(session->signal_service()->set_server_url(server.url()));
  auto anchor = session->signal_service()->open_server_anchor("0123456789abcdef");
  ASSERT_TRUE(anchor) << anchor.error().message();
  ASSERT_TRUE(anchor->has_value());
  auto frame = signalling::Frame::from_json(first.get_future().get());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->t, "send");
  EXPECT_EQ(frame->to, "0123456789abcdef");
  auto chunk = encoding::base64_decode(frame->payload);
  ASSERT_TRUE(chunk && !chunk->empty());
  EXPECT_EQ((*chunk)[0], 0);
  auto message = ControlMessage::decode_line(std::string(chunk->begin() + 1, chunk->end()));
  ASSERT_TRUE(message);
  EXPECT_NE(message->get_if<control::SealSaltAdv>(), nullptr);
  // Not a device of this account: the same-account rung does not open.
  EXPECT_FALSE(session->signal_service()->open_same_account_server_anchor("0123456789abcdef")->has_value());
  EXPECT_FALSE(session->signal_service()->open_same_account_server_anchor(device.id)->has_value());
  EXPECT_EQ(sessions, 1);
}

// The rung waits up to its deadline for the on-demand open before its first
// send: on a worker that wait would hold the thread the open runs on.
TEST(SignalServiceDeathTest, TheAnchorRungRefusesARuntimeWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pn::test::SessionFixture f;
        auto s = f.open();
        auto h = s->runtime().spawn([](std::shared_ptr<CoreSession> session) -> boost::asio::awaitable<void> {
          (void)session->signal_service()->open_server_anchor("0123456789abcdef");
          co_return;
        }(s));
        h.wait();
      },
      "opening a server anchor blocks its caller: it is never called on a runtime worker");
}

}  // namespace
}  // namespace pn::signal_service
