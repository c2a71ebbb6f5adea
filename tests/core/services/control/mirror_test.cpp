#include "services/control/engine/mirror.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/sessions/guidance/state.hpp"
#include "services/sessions/timeouts.hpp"
#include "support/control_pipe.hpp"
#include "support/fake_wire.hpp"
#include "support/log_capture.hpp"

namespace pn::control {
namespace {

using namespace std::chrono_literals;
using test::FakeWire;
using Mode = FakeWire::SendMode;

constexpr const char* kMirrorSid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

ControlMessage line(std::uint64_t n) { return ControlMessage(Progress{kMirrorSid, "f", n, 0, 0}); }
std::uint64_t number_of(const ControlMessage& m) { return m.get_if<Progress>()->committed_offset; }

// A single-threaded executor and a ManualClock: everything runs in virtual
// time, and settle() runs whatever is ready.
struct MirrorRig {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::shared_ptr<FakeWire>> far_ends;

  void settle() {
    for (;;) {
      ctx.restart();
      if (ctx.poll() == 0) return;
    }
  }
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    settle();
  }
  // The near end of a new link; the far end stays with the rig.
  std::shared_ptr<FakeWire> wire(FakeWire::Traits traits = {}) {
    auto [near, far] = test::make_fake_link(clock, ctx.get_executor(), traits, {});
    far_ends.push_back(far);
    return near;
  }
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(ctx, std::move(op), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      *out = std::move(v);
    });
    settle();
    return out;
  }
};

constexpr FakeWire::Traits kBle{.ble = true};
constexpr FakeWire::Traits kLan{.lan = true};

struct ListenerLog {
  std::vector<std::pair<std::string, ControlWireKind>> calls;
  MirrorEngine::ActiveWireCallback callback() {
    return [this](const std::string& key, ControlWireKind kind) { calls.emplace_back(key, kind); };
  }
};

// A send that owns its message for as long as it runs.
asio::awaitable<Status> send_line(std::shared_ptr<MirrorEngine> engine, ControlMessage message) {
  co_return co_await engine->send(message);
}

std::string error_text(const Status& s) { return s ? "" : s.error().display(); }

TEST(MirrorEngine, PreferredWireJoiningTakesOverAWaitingReceiveAndTellsTheListenerOnce) {
  MirrorRig rig;
  auto ble = rig.wire(kBle);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);
  ListenerLog heard;
  engine->set_active_wire_listener("k", heard.callback());

  auto got = rig.start(engine->recv());
  EXPECT_FALSE(*got);
  EXPECT_EQ(ble->receives_started(), 1u);

  auto lan = rig.wire(kLan);
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, lan));
  rig.settle();
  ASSERT_EQ(heard.calls.size(), 1u);
  EXPECT_EQ(heard.calls[0], (std::pair<std::string, ControlWireKind>{"k", ControlWireKind::Lan}));
  EXPECT_EQ(lan->receives_started(), 1u);

  lan->push_incoming(line(1));
  rig.settle();
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(number_of(***got), 1u);

  // Later picks that keep the LAN wire say nothing.
  EXPECT_TRUE((*rig.start(send_line(engine, line(2))))->has_value());
  EXPECT_EQ(rig.far_ends[1]->queued_incoming(), 1u);
  EXPECT_EQ(rig.far_ends[0]->queued_incoming(), 0u);
  EXPECT_EQ(heard.calls.size(), 1u);
  EXPECT_EQ(engine->active_kind(), ControlWireKind::Lan);
}

// The listener is called after its lock is released: it may replace itself.
TEST(MirrorEngine, AListenerMayReplaceItselfFromItsCall) {
  MirrorRig rig;
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, rig.wire(kBle));
  ListenerLog first;
  ListenerLog second;
  engine->set_active_wire_listener("k", [&](const std::string& key, ControlWireKind kind) {
    first.calls.emplace_back(key, kind);
    engine->set_active_wire_listener("k2", second.callback());
  });
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, rig.wire(kLan)));
  EXPECT_TRUE((*rig.start(send_line(engine, line(1))))->has_value());
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0], (std::pair<std::string, ControlWireKind>{"k", ControlWireKind::Lan}));
  EXPECT_TRUE(second.calls.empty());
}

TEST(MirrorEngine, LaterWireWinsATieAndAddWireAppendsLan) {
  MirrorRig rig;
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, rig.wire(kBle));
  auto first = rig.wire(kLan);
  auto second = rig.wire(kLan);
  engine->add_wire(first);
  engine->add_wire(second);
  EXPECT_EQ(engine->wire_count(), 3u);
  EXPECT_TRUE((*rig.start(send_line(engine, line(1))))->has_value());
  EXPECT_EQ(first->sends_started(), 0u);
  EXPECT_EQ(second->sends_started(), 1u);
}

TEST(MirrorEngine, WireLimitOfFour) {
  MirrorRig rig;
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Lan, rig.wire(kLan));
  engine->add_wire(rig.wire(kLan));
  engine->add_wire(rig.wire(kLan));
  engine->add_wire(rig.wire(kLan));
  auto fifth = rig.wire(kLan);
  engine->add_wire(fifth);
  EXPECT_EQ(engine->wire_count(), 4u);
  EXPECT_EQ(fifth.use_count(), 1);  // dropped
  // No ServerSignal entry to reuse, no room to add one.
  EXPECT_FALSE(engine->replace_or_add_wire(ControlWireKind::ServerSignal, rig.wire()));
  // A Lan entry that is not active is reused.
  auto again = rig.wire(kLan);
  EXPECT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, again));
  EXPECT_EQ(engine->wire_count(), 4u);
}

TEST(MirrorEngine, SendErrorFailsOverAndLogsTheDeadWire) {
  MirrorRig rig;
  test::LogCapture logs;
  auto ble = rig.wire(kBle);
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);
  ListenerLog heard;
  engine->set_active_wire_listener("k", heard.callback());
  engine->add_wire(lan);
  lan->set_send_mode(Mode::Fail, PnError::transport("socket reset"));

  auto sent = rig.start(send_line(engine, line(7)));
  ASSERT_TRUE(*sent);
  EXPECT_TRUE(**sent) << error_text(**sent);
  ASSERT_EQ(ble->delivered().size(), 1u);
  EXPECT_EQ(number_of(ble->delivered()[0]), 7u);
  EXPECT_TRUE(lan->delivered().empty());
  EXPECT_EQ(engine->best_live_kind(), ControlWireKind::Ble);
  ASSERT_EQ(heard.calls.size(), 2u);
  EXPECT_EQ(heard.calls[0].second, ControlWireKind::Lan);
  EXPECT_EQ(heard.calls[1].second, ControlWireKind::Ble);
  EXPECT_EQ(logs.with_message("control wire marked dead: Lan: send: transport error: socket reset").size(), 1u);
}

TEST(MirrorEngine, HangingSendFailsOverAtTheBlackHoleDeadline) {
  struct Case {
    const char* what;
    FakeWire::Traits other;
    ControlWireKind other_kind;
    Mode hang;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"relay alternative", {}, ControlWireKind::ServerSignal, Mode::Hang, 30s},
      {"BLE alternative", kBle, ControlWireKind::Ble, Mode::Hang, 90s},
      {"wire that ignores cancellation", {}, ControlWireKind::ServerSignal, Mode::HangIgnoringCancel, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MirrorRig rig;
    test::LogCapture logs;
    auto other = rig.wire(c.other);
    auto lan = rig.wire(kLan);
    auto engine = MirrorEngine::create(rig.clock, c.other_kind, other);
    engine->add_wire(lan);
    lan->set_send_mode(c.hang);

    auto sent = rig.start(send_line(engine, line(3)));
    rig.advance(c.limit - 1ms);
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(other->delivered().empty());
    rig.advance(1ms);
    ASSERT_TRUE(*sent);
    EXPECT_TRUE(**sent) << error_text(**sent);
    ASSERT_EQ(other->delivered().size(), 1u);
    EXPECT_EQ(number_of(other->delivered()[0]), 3u);
    EXPECT_EQ(
        logs.with_message(std::string("control wire marked dead: Lan: send: transport error: ") + std::string(kMirrorSendBlackHoled))
            .size(),
        1u);
    if (c.hang == Mode::Hang) {
      EXPECT_EQ(lan->sends_cancelled(), 1u);
    }
    // The hung wire was retired: even when its send finishes after all, the
    // abandoned line never reaches its far end, so the peer gets it once.
    EXPECT_TRUE(lan->closed());
    lan->release_hung_sends();
    rig.settle();
    EXPECT_TRUE(lan->delivered().empty());
    EXPECT_EQ(other->delivered().size(), 1u);
  }
}

TEST(MirrorEngine, SingleWireSendHasNoLimitButTheCallerMayBringOne) {
  MirrorRig rig;
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Lan, lan);
  lan->set_send_mode(Mode::Hang);

  auto unbounded = rig.start(send_line(engine, line(1)));
  rig.advance(std::chrono::hours(2));
  EXPECT_FALSE(*unbounded);
  EXPECT_EQ(engine->best_live_kind(), ControlWireKind::Lan);

  // A second wire arriving does not move a send already waiting on the only wire.
  auto relay = rig.wire();
  engine->replace_or_add_wire(ControlWireKind::ServerSignal, relay);
  rig.advance(std::chrono::hours(1));
  EXPECT_FALSE(*unbounded);
  lan->release_hung_sends();
  rig.settle();
  ASSERT_TRUE(*unbounded);
  EXPECT_TRUE(**unbounded);
  EXPECT_EQ(lan->delivered().size(), 1u);
  EXPECT_TRUE(relay->delivered().empty());

  // The caller's own deadline ends a send the engine would wait on forever.
  MirrorRig rig2;
  auto only = rig2.wire(kLan);
  auto engine2 = MirrorEngine::create(rig2.clock, ControlWireKind::Lan, only);
  only->set_send_mode(Mode::Hang);
  auto bounded = [](std::shared_ptr<MirrorEngine> e, std::shared_ptr<Clock> clock) -> asio::awaitable<Status> {
    using namespace asio::experimental::awaitable_operators;
    const auto m = line(2);
    auto race = e->send(m) || clock->sleep_for(5s);
    auto first = co_await std::move(race);
    if (first.index() == 0) co_return std::get<0>(first);
    co_return fail(ErrorKind::Transport, "caller's deadline passed");
  }(engine2, rig2.clock);
  auto outcome = rig2.start(std::move(bounded));
  rig2.advance(5s);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(error_text(**outcome), "transport error: caller's deadline passed");
  EXPECT_EQ(only->sends_cancelled(), 1u);
  EXPECT_TRUE(only->delivered().empty());
  // The wire is still the engine's live wire.
  EXPECT_EQ(engine2->best_live_kind(), ControlWireKind::Lan);
}

TEST(MirrorEngine, SendWhenEveryWireFails) {
  MirrorRig rig;
  auto a = rig.wire();
  auto b = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, a);
  engine->add_wire(b);
  a->set_send_mode(Mode::Fail, PnError::transport("relay gone"));
  b->set_send_mode(Mode::Fail, PnError::transport("lan gone"));
  // The last wire's own error comes back.
  auto first = rig.start(send_line(engine, line(1)));
  ASSERT_TRUE(*first);
  EXPECT_EQ(error_text(**first), "transport error: relay gone");
  EXPECT_EQ(engine->best_live_kind(), std::nullopt);
  // Then nothing is left to try.
  auto second = rig.start(send_line(engine, line(2)));
  ASSERT_TRUE(*second);
  EXPECT_EQ(error_text(**second), "transport error: mirror: no live wire (all wires exhausted)");
  auto third = rig.start(engine->recv());
  ASSERT_TRUE(*third);
  EXPECT_EQ((*third)->error().display(), "transport error: mirror: no live wire (all wires exhausted)");
}

TEST(MirrorEngine, SingleWireReceiveNeverTimesOutAndACallerDeadlineLosesNoLine) {
  MirrorRig rig;
  auto ble = rig.wire(kBle);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);

  auto quiet = rig.start(engine->recv());
  rig.advance(std::chrono::hours(3));
  EXPECT_FALSE(*quiet);
  EXPECT_EQ(engine->best_live_kind(), ControlWireKind::Ble);

  // A caller that bounds its own wait gets its time-out ...
  MirrorRig rig2;
  auto only = rig2.wire(kLan);
  auto engine2 = MirrorEngine::create(rig2.clock, ControlWireKind::Lan, only);
  auto bounded = rig2.start(sessions::recv_control_with_timeout(*rig2.clock, engine2->recv(), 10s));
  rig2.advance(10s);
  ASSERT_TRUE(*bounded);
  ASSERT_FALSE(**bounded);
  EXPECT_EQ((*bounded)->error().message(), sessions::kRecvTimedOut);
  // ... and the line that comes afterwards is the next receive's, exactly once.
  only->push_incoming(line(5));
  rig2.settle();
  auto next = rig2.start(engine2->recv());
  ASSERT_TRUE(*next && **next);
  EXPECT_EQ(number_of(***next), 5u);
  auto after = rig2.start(engine2->recv());
  EXPECT_FALSE(*after);
  EXPECT_EQ(only->receives_started(), 2u);  // the first receive on the wire was kept, not restarted
}

TEST(MirrorEngine, DeadAirWithALiveAlternativeMovesTheReceive) {
  struct Case {
    const char* what;
    FakeWire::Traits other;
    ControlWireKind other_kind;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"relay alternative", {}, ControlWireKind::ServerSignal, 30s},
      {"BLE alternative", kBle, ControlWireKind::Ble, 90s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MirrorRig rig;
    test::LogCapture logs;
    auto other = rig.wire(c.other);
    auto lan = rig.wire(kLan);
    auto engine = MirrorEngine::create(rig.clock, c.other_kind, other);
    engine->add_wire(lan);

    // Silence is counted from the last line, across receive calls.
    lan->push_incoming(line(1));
    auto first = rig.start(engine->recv());
    ASSERT_TRUE(*first && **first);
    rig.advance(c.limit / 2);
    auto second = rig.start(engine->recv());
    other->push_incoming(line(2));  // waits on the other wire, unread for now
    rig.advance(c.limit / 2 - 1ms);
    EXPECT_FALSE(*second);
    rig.advance(1ms);
    ASSERT_TRUE(*second && **second);
    EXPECT_EQ(number_of(***second), 2u);
    EXPECT_EQ(logs.with_message("control wire marked dead: Lan: dead air past the black-hole deadline").size(), 1u);
    EXPECT_EQ(engine->best_live_kind(), c.other_kind);
  }
}

TEST(MirrorEngine, ReceiveErrors) {
  MirrorRig rig;
  test::LogCapture logs;
  auto relay = rig.wire();
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, relay);
  engine->add_wire(lan);

  // With an alternative the error is not surfaced.
  lan->push_incoming_error(PnError::transport("lan closed"));
  relay->push_incoming(line(1));
  auto first = rig.start(engine->recv());
  ASSERT_TRUE(*first && **first);
  EXPECT_EQ(number_of(***first), 1u);
  EXPECT_EQ(logs.with_message("control wire marked dead: Lan: recv: transport error: lan closed").size(), 1u);

  // An unreadable line ends that receive, not the wire: the next line on
  // the same (only) wire still comes through.
  relay->push_incoming_error(PnError::protocol("control decode: bad"));
  auto second = rig.start(engine->recv());
  ASSERT_TRUE(*second);
  ASSERT_FALSE(**second);
  EXPECT_EQ((*second)->error(), PnError::protocol("control decode: bad"));
  EXPECT_EQ(engine->best_live_kind(), ControlWireKind::ServerSignal);
  relay->push_incoming(line(2));
  auto third = rig.start(engine->recv());
  ASSERT_TRUE(*third && **third);
  EXPECT_EQ(number_of(***third), 2u);

  // On the last live wire the wire's own error comes back.
  relay->push_incoming_error(PnError::transport("relay closed"));
  auto fourth = rig.start(engine->recv());
  ASSERT_TRUE(*fourth);
  ASSERT_FALSE(**fourth);
  EXPECT_EQ((*fourth)->error(), PnError::transport("relay closed"));
  EXPECT_EQ(engine->best_live_kind(), std::nullopt);
}

TEST(MirrorEngine, DeadAirAfterTheAlternativeDiedGivesTheBlackHoleText) {
  MirrorRig rig;
  auto ble = rig.wire(kBle);
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);
  engine->add_wire(lan);
  auto waiting = rig.start(engine->recv());
  // Sends kill both wires; a waiting receive is not woken by that.
  lan->set_send_mode(Mode::Fail);
  ble->set_send_mode(Mode::Fail);
  EXPECT_FALSE((*rig.start(send_line(engine, line(1))))->has_value());
  EXPECT_FALSE(*waiting);
  rig.advance(90s);
  ASSERT_TRUE(*waiting);
  EXPECT_EQ((*waiting)->error().display(), std::string("transport error: ") + std::string(kMirrorRecvBlackHoled));
}

TEST(MirrorEngine, UnhealthyWireWaitsOutItsMarksUnlessItIsCurrent) {
  MirrorRig rig;
  auto relay = rig.wire();
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, relay);
  engine->add_wire(lan);
  // Two failures of the LAN wire within 30 s.
  lan->set_send_mode(Mode::Fail);
  EXPECT_TRUE((*rig.start(send_line(engine, line(1))))->has_value());
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, lan));
  EXPECT_TRUE((*rig.start(send_line(engine, line(2))))->has_value());
  EXPECT_EQ(relay->delivered().size(), 2u);
  // Fresh transport, but still two marks: the healthy relay keeps the traffic.
  auto fresh = rig.wire(kLan);
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, fresh));
  EXPECT_TRUE((*rig.start(send_line(engine, line(3))))->has_value());
  EXPECT_EQ(fresh->sends_started(), 0u);
  EXPECT_EQ(relay->delivered().size(), 3u);
  // Once the marks are older than 30 s the LAN wire is preferred again.
  rig.advance(31s);
  EXPECT_TRUE((*rig.start(send_line(engine, line(4))))->has_value());
  EXPECT_EQ(fresh->delivered().size(), 1u);
}

TEST(MirrorEngine, UnhealthyCurrentWireKeepsItsPlace) {
  MirrorRig rig;
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Lan, lan);
  // The only wire fails twice; each time it comes back on a new transport in
  // the same entry, which stays the current one.
  lan->set_send_mode(Mode::Fail);
  EXPECT_FALSE((*rig.start(send_line(engine, line(1))))->has_value());
  auto lan2 = rig.wire(kLan);
  lan2->set_send_mode(Mode::Fail);
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, lan2));
  EXPECT_FALSE((*rig.start(send_line(engine, line(2))))->has_value());
  auto lan3 = rig.wire(kLan);
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, lan3));
  EXPECT_EQ(engine->wire_count(), 1u);
  // A healthy relay wire joins; the unhealthy LAN wire is current and of a
  // kind at least as good, so it keeps the traffic.
  auto relay = rig.wire();
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::ServerSignal, relay));
  EXPECT_TRUE((*rig.start(send_line(engine, line(3))))->has_value());
  EXPECT_EQ(lan3->delivered().size(), 1u);
  EXPECT_EQ(relay->sends_started(), 0u);
}

TEST(MirrorEngine, TrafficMovesOnWithoutLosingOrDuplicatingALine) {
  MirrorRig rig;
  auto [lan_s, lan_r] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), kLan, kLan);
  auto [relay_s, relay_r] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), {}, {});
  lan_s->set_delivery_delay(20ms);
  relay_s->set_delivery_delay(300ms);
  auto sender = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, relay_s);
  auto receiver = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, relay_r);
  sender->add_wire(lan_s);
  receiver->add_wire(lan_r);

  std::vector<std::uint64_t> got;
  auto reader = [](std::shared_ptr<MirrorEngine> e, std::vector<std::uint64_t>* out, std::uint64_t n) -> asio::awaitable<Status> {
    while (out->size() < n) {
      auto m = co_await e->recv();
      if (!m) co_return fail(m.error());
      out->push_back(m->get_if<Progress>()->committed_offset);
    }
    co_return Status{};
  };
  auto read_all = rig.start(reader(receiver, &got, 12));

  auto send = [&](std::uint64_t n) {
    auto s = rig.start(send_line(sender, line(n)));
    return s;
  };
  for (std::uint64_t n = 1; n <= 4; ++n) {
    EXPECT_TRUE(**send(n));
    rig.advance(1s);
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(relay_s->delivered().empty());

  // The LAN link black-holes: a send hangs; the sender fails over after 30 s
  // and the receiver's LAN goes silent for as long.
  lan_s->set_send_mode(Mode::Hang);
  auto hung = send(5);
  rig.advance(30s);
  ASSERT_TRUE(*hung);
  EXPECT_TRUE(**hung);
  for (std::uint64_t n = 6; n <= 8; ++n) {
    EXPECT_TRUE(**send(n));
    rig.advance(1s);
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // A line goes out over the relay (300 ms on its way); meanwhile a new LAN
  // connection comes up on both sides and each moves to it. The line still
  // arrives, once.
  EXPECT_TRUE(**send(9));
  auto [lan2_s, lan2_r] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), kLan, kLan);
  ASSERT_TRUE(sender->replace_or_add_wire(ControlWireKind::Lan, lan2_s));
  ASSERT_TRUE(receiver->replace_or_add_wire(ControlWireKind::Lan, lan2_r));
  rig.settle();
  rig.advance(1s);
  EXPECT_EQ(got.size(), 9u);
  for (std::uint64_t n = 10; n <= 12; ++n) {
    EXPECT_TRUE(**send(n));
    rig.advance(1s);
  }
  ASSERT_TRUE(*read_all);
  EXPECT_TRUE(**read_all);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(lan2_s->delivered().size(), 3u);
  EXPECT_EQ(lan_s->sends_cancelled(), 1u);
}

TEST(MirrorEngine, LineStillInFlightOnTheOldWireIsDeliveredOnce) {
  MirrorRig rig;
  auto ble = rig.wire(kBle);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);
  auto waiting = rig.start(engine->recv());
  auto lan = rig.wire(kLan);
  engine->add_wire(lan);
  rig.settle();
  // The peer's last BLE line lands after this side moved to the LAN wire.
  ble->push_incoming(line(1));
  rig.settle();
  ASSERT_TRUE(*waiting && **waiting);
  EXPECT_EQ(number_of(***waiting), 1u);
  lan->push_incoming(line(2));
  auto next = rig.start(engine->recv());
  ASSERT_TRUE(*next && **next);
  EXPECT_EQ(number_of(***next), 2u);
  auto after = rig.start(engine->recv());
  EXPECT_FALSE(*after);
}

// The peer sends on the wire it has until its own side moves: lines that
// reach a wire this side received on before it moved to a new one still
// come, however many, whether a receive waited at the move or not.
TEST(MirrorEngine, AWireOnceReceivedOnIsStillReadAfterTheMove) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "moved while a receive waited" : "moved between two receives");
    MirrorRig rig;
    auto relay = rig.wire();
    auto engine = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, relay);
    relay->push_incoming(line(1));
    auto first = rig.start(engine->recv());
    ASSERT_TRUE(*first && **first);

    std::shared_ptr<std::optional<Result<ControlMessage>>> receive;
    if (waiting) receive = rig.start(engine->recv());
    auto lan = rig.wire(kLan);
    ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, lan));
    rig.settle();
    relay->push_incoming(line(2));
    relay->push_incoming(line(3));
    rig.settle();
    std::vector<std::uint64_t> got;
    for (int round = 0; round < 4 && got.size() < 2; ++round) {
      if (!receive) receive = rig.start(engine->recv());
      if (!*receive) break;
      ASSERT_TRUE(**receive) << (*receive)->error().display();
      got.push_back(number_of(***receive));
      receive.reset();
    }
    EXPECT_EQ(got, (std::vector<std::uint64_t>{2, 3}));

    // The peer moved too: its LAN line comes next, and LAN is the wire sent on.
    lan->push_incoming(line(4));
    if (!receive) receive = rig.start(engine->recv());
    rig.settle();
    ASSERT_TRUE(*receive && **receive);
    EXPECT_EQ(number_of(***receive), 4u);
    EXPECT_TRUE((*rig.start(send_line(engine, line(5))))->has_value());
    EXPECT_EQ(rig.far_ends[1]->queued_incoming(), 1u);
    EXPECT_EQ(rig.far_ends[0]->queued_incoming(), 0u);
  }
}

TEST(MirrorEngine, LineTheReplacedTransportHadReceivedGoesToTheNextReceive) {
  MirrorRig rig;
  auto ble = rig.wire(kBle);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);
  auto first = rig.start(engine->recv());
  auto lan = rig.wire(kLan);
  engine->add_wire(lan);
  rig.settle();
  lan->push_incoming(line(1));
  rig.settle();
  ASSERT_TRUE(*first && **first);
  EXPECT_EQ(number_of(***first), 1u);
  // The old BLE receive brings in a line while nobody waits; then a
  // re-authenticated BLE link takes that (inactive) entry.
  ble->push_incoming(line(2));
  rig.settle();
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Ble, rig.wire(kBle)));
  EXPECT_EQ(engine->wire_count(), 2u);
  auto next = rig.start(engine->recv());
  ASSERT_TRUE(*next && **next);
  EXPECT_EQ(number_of(***next), 2u);
  // Nothing is handed out twice.
  lan->push_incoming(line(3));
  auto after = rig.start(engine->recv());
  ASSERT_TRUE(*after && **after);
  EXPECT_EQ(number_of(***after), 3u);
}

TEST(MirrorEngine, QueriesOverTheWires) {
  MirrorRig rig;
  auto ble = rig.wire(kBle);
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);
  EXPECT_TRUE(engine->is_ble());
  EXPECT_FALSE(engine->is_lan());
  EXPECT_FALSE(engine->is_sealed());
  EXPECT_FALSE(engine->peer_addr());
  engine->add_wire(lan);
  // Kill the BLE wire: is_lan still answers no, is_ble still yes.
  ble->set_send_mode(Mode::Fail);
  lan->set_send_mode(Mode::Fail);
  EXPECT_FALSE((*rig.start(send_line(engine, line(1))))->has_value());
  lan->set_send_mode(Mode::Deliver);
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, lan));
  EXPECT_FALSE(engine->is_lan());
  EXPECT_TRUE(engine->is_ble());
  EXPECT_EQ(engine->best_live_kind(), ControlWireKind::Lan);

  auto only_lan = MirrorEngine::create(rig.clock, ControlWireKind::Lan, rig.wire(kLan));
  EXPECT_TRUE(only_lan->is_lan());
  EXPECT_FALSE(only_lan->is_ble());

  std::vector<std::weak_ptr<MirrorEngine>> handles{engine, only_lan};
  {
    auto gone = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, rig.wire());
    handles.insert(handles.begin() + 1, gone);
  }
  only_lan->add_wire(rig.wire(kLan));
  EXPECT_EQ(MirrorEngine::live_wire_kinds(handles), (std::vector<std::string>{"Lan", "Lan", "Lan"}));
}

TEST(MirrorEngine, AddWireAppendsEvenBesideADeadLanEntry) {
  MirrorRig rig;
  auto relay = rig.wire();
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Lan, lan);
  engine->add_wire(relay);
  lan->set_send_mode(Mode::Fail);
  EXPECT_TRUE((*rig.start(send_line(engine, line(1))))->has_value());
  engine->add_wire(rig.wire(kLan));
  EXPECT_EQ(engine->wire_count(), 3u);
}

TEST(MirrorEngine, OpenForSessionRecordsTheActiveWireAndRegisters) {
  MirrorRig rig;
  auto negotiations = std::make_shared<guidance::Registry>();
  const SessionId16 sid = crypto::random_array<16>().value();
  const std::string key = encoding::to_hex(sid);
  ASSERT_EQ(key.size(), 32u);
  ListenerLog heard;
  std::shared_ptr<MirrorEngine> registered;
  auto engine = MirrorEngine::open_for_session(rig.clock, ControlWireKind::Ble, rig.wire(kBle), sid,
                                               negotiations, heard.callback(),
                                               [&](const std::shared_ptr<MirrorEngine>& e) { registered = e; });
  EXPECT_EQ(registered, engine);
  EXPECT_TRUE(heard.calls.empty());
  EXPECT_EQ(negotiations->recorded_active_wire(key), std::nullopt);

  engine->add_wire(rig.wire(kLan));
  EXPECT_TRUE((*rig.start(send_line(engine, line(1))))->has_value());
  ASSERT_EQ(heard.calls.size(), 1u);
  EXPECT_EQ(heard.calls[0].first, key);
  EXPECT_EQ(negotiations->recorded_active_wire(key), ControlWireKind::Lan);
}

// The receive control loop waits for the peer in short passes: each receive
// races a timer that usually wins. On worker threads of its own, with lines
// arriving at any moment, a pass run on a strand never drops a line that
// came in as its timer fired.
TEST(MirrorEngine, ShortTimedReceivesOnAStrandOfManyThreadsLoseNoLine) {
  constexpr std::uint64_t kLines = 400;
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { ctx.run(); });
  auto [near, far] = test::make_control_pipe(ctx.get_executor());
  auto engine = MirrorEngine::create(system_clock(), ControlWireKind::Lan, near);

  std::promise<std::vector<std::uint64_t>> got;
  auto done = got.get_future();
  asio::co_spawn(
      asio::make_strand(ctx),
      [](std::shared_ptr<MirrorEngine> engine, std::promise<std::vector<std::uint64_t>>* out)
          -> asio::awaitable<void> {
        std::vector<std::uint64_t> seen;
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (seen.size() < kLines && std::chrono::steady_clock::now() < give_up) {
          auto pass = sessions::recv_control_with_timeout(*system_clock(), engine->recv(), 1ms);
          auto r = co_await std::move(pass);
          if (r) seen.push_back(number_of(*r));
        }
        out->set_value(std::move(seen));
      }(engine, &got),
      asio::detached);
  // Lines at uneven moments, many of them just as a pass ends.
  for (std::uint64_t i = 0; i < kLines; ++i) {
    auto sent = std::make_shared<std::promise<void>>();
    auto f = sent->get_future();
    asio::co_spawn(
        ctx,
        [](std::shared_ptr<test::ControlPipeEnd> far, std::uint64_t n) -> asio::awaitable<Status> {
          co_return co_await far->send(line(n));
        }(far, i),
        [sent](std::exception_ptr, Status) { sent->set_value(); });
    f.wait();
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 397 * i % 1300));
  }
  ASSERT_EQ(done.wait_for(90s), std::future_status::ready);
  const auto seen = done.get();
  std::vector<std::uint64_t> want(kLines);
  for (std::uint64_t i = 0; i < kLines; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  work.reset();
  ctx.stop();
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace pn::control
