// What a mirror does with the lines a wire's old transport had read in when
// the entry gets a new transport, and with a send still running on it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "services/control/engine/mirror.hpp"
#include "support/fake_wire.hpp"

namespace pn::control {
namespace {

using namespace std::chrono_literals;
using test::FakeWire;
using Mode = FakeWire::SendMode;

constexpr const char* kMirrorHandoverSid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr FakeWire::Traits kBle{.ble = true};
constexpr FakeWire::Traits kLan{.lan = true};

ControlMessage line(std::uint64_t n) { return ControlMessage(Progress{kMirrorHandoverSid, "f", n, 0, 0}); }
std::uint64_t number_of(const ControlMessage& m) { return m.get_if<Progress>()->committed_offset; }

std::vector<std::uint64_t> numbers(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// One executor and a ManualClock; settle() runs whatever is ready.
struct MirrorHandoverRig {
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
  std::shared_ptr<FakeWire> wire(FakeWire::Traits traits) {
    auto [near, far] = test::make_fake_link(clock, ctx.get_executor(), traits, {});
    far_ends.push_back(far);
    return near;
  }
  // Runs `op`; the result lands in the returned slot, the count of its
  // completions beside it.
  template <class T>
  std::shared_ptr<std::pair<std::optional<T>, int>> start(asio::awaitable<T> op) {
    auto out = std::make_shared<std::pair<std::optional<T>, int>>();
    asio::co_spawn(ctx, std::move(op), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->first = std::move(v);
      ++out->second;
    });
    settle();
    return out;
  }
};

using RecvSlot = std::shared_ptr<std::pair<std::optional<Result<ControlMessage>>, int>>;

// Receives on the engine until `want` numbers are in `got` or a receive
// stays waiting; `waiting` is the receive left running, if any.
void drain(MirrorHandoverRig& rig, const std::shared_ptr<MirrorEngine>& engine, std::vector<std::uint64_t>& got, RecvSlot& waiting,
           std::size_t want) {
  for (std::size_t round = 0; round < want + 4 && got.size() < want; ++round) {
    if (!waiting) waiting = rig.start(engine->recv());
    rig.settle();
    if (!waiting->first) return;
    ASSERT_EQ(waiting->second, 1);
    ASSERT_TRUE(*waiting->first) << waiting->first->error().display();
    got.push_back(number_of(**waiting->first));
    waiting.reset();
  }
}

asio::awaitable<Status> send_line(std::shared_ptr<MirrorEngine> engine, ControlMessage message) {
  co_return co_await engine->send(message);
}

struct HandOverCase {
  std::size_t depth;      // lines the old transport holds at the replacement
  bool caller_waiting;    // a receive on the engine waits while it happens
  bool old_receive_ran;   // the receive on the old transport took its first line
  bool old_closed;        // the old wire was closed (else it hangs: sends and receives never end)
};

std::string name_of(const HandOverCase& c) {
  return fmt::format("depth {}, {}, {}, old wire {}", c.depth, c.caller_waiting ? "receive waiting" : "no receive",
                     c.old_receive_ran ? "old receive done" : "old receive running", c.old_closed ? "closed" : "hung");
}

TEST(MirrorHandOver, EveryLineTheOldTransportTookGoesToTheNextReceivesInOrder) {
  std::vector<HandOverCase> cases;
  for (std::size_t depth : {0u, 1u, 3u, 64u})
    for (bool waiting : {false, true})
      for (bool ran : {false, true})
        for (bool closed : {false, true}) cases.push_back({depth, waiting, ran, closed});

  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c));
    MirrorHandoverRig rig;
    auto old = rig.wire(kBle);
    auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, old);
    auto lan = rig.wire(kLan);
    std::vector<std::uint64_t> got;
    RecvSlot waiting;

    // The engine read from the BLE wire, then moved to the LAN wire; the
    // receive on the BLE wire keeps running.
    waiting = rig.start(engine->recv());
    engine->add_wire(lan);
    rig.settle();
    lan->push_incoming(line(0));
    drain(rig, engine, got, waiting, 1);
    ASSERT_EQ(got, numbers(0, 0));
    if (c.caller_waiting) waiting = rig.start(engine->recv());

    // The peer's lines 1..depth reach the BLE wire.
    for (std::uint64_t n = 1; n <= c.depth; ++n) old->push_incoming(line(n));
    if (c.old_receive_ran) rig.settle();
    if (c.caller_waiting && waiting->first) {
      ASSERT_TRUE(*waiting->first);
      got.push_back(number_of(**waiting->first));
      waiting = rig.start(engine->recv());
    }
    if (c.old_closed) old->close();
    else old->set_send_mode(Mode::Hang);

    // A re-established BLE link takes the (inactive) entry.
    ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Ble, rig.wire(kBle)));
    rig.settle();
    lan->push_incoming(line(c.depth + 1));
    drain(rig, engine, got, waiting, c.depth + 2);
    EXPECT_EQ(got, numbers(0, c.depth + 1));
    // Nothing comes twice.
    drain(rig, engine, got, waiting, c.depth + 3);
    EXPECT_EQ(got.size(), c.depth + 2);
    EXPECT_EQ(old->queued_incoming(), 0u);
  }
}

TEST(MirrorHandOver, ControlWithoutAReplacementDeliversEveryLine) {
  MirrorHandoverRig rig;
  auto old = rig.wire(kBle);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, old);
  auto lan = rig.wire(kLan);
  std::vector<std::uint64_t> got;
  RecvSlot waiting = rig.start(engine->recv());
  engine->add_wire(lan);
  rig.settle();
  for (std::uint64_t n = 1; n <= 3; ++n) old->push_incoming(line(n));
  drain(rig, engine, got, waiting, 1);
  EXPECT_EQ(got, numbers(1, 1));
  // The rest stays with the inactive BLE wire; only the line it was already
  // reading comes over.
  EXPECT_EQ(old->queued_incoming(), 2u);
}

// A send hangs on the LAN wire; meanwhile that wire dies and a re-dialled
// LAN connection takes its entry. At the deadline the send gives the old
// transport up and goes out once on the new one, which stays alive.
TEST(MirrorHandOver, SendInFlightOnAReplacedTransportCompletesOnce) {
  for (const Mode hang : {Mode::Hang, Mode::HangIgnoringCancel}) {
    SCOPED_TRACE(hang == Mode::Hang ? "hang" : "hang ignoring cancel");
    MirrorHandoverRig rig;
    auto old = rig.wire(kLan);
    auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Lan, old);
    auto ble = rig.wire(kBle);
    ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Ble, ble));
    old->set_send_mode(hang);
    auto sent = rig.start(send_line(engine, line(7)));
    EXPECT_FALSE(sent->first);

    auto receiving = rig.start(engine->recv());
    old->push_incoming_error(PnError::transport("connection reset"));
    rig.settle();
    EXPECT_EQ(engine->active_kind(), ControlWireKind::Ble);
    auto fresh = rig.wire(kLan);
    ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Lan, fresh));
    fresh->push_incoming(line(1));
    rig.settle();
    ASSERT_TRUE(receiving->first && *receiving->first);
    EXPECT_EQ(number_of(**receiving->first), 1u);
    EXPECT_FALSE(sent->first);

    rig.advance(kBlackHoleTimeoutBle);
    ASSERT_TRUE(sent->first);
    EXPECT_TRUE(*sent->first) << sent->first->error().display();
    old->release_hung_sends();
    rig.settle();
    EXPECT_EQ(sent->second, 1);
    EXPECT_TRUE(old->delivered().empty());
    EXPECT_TRUE(ble->delivered().empty());
    ASSERT_EQ(fresh->delivered().size(), 1u);
    EXPECT_EQ(number_of(fresh->delivered()[0]), 7u);
    EXPECT_EQ(engine->best_live_kind(), ControlWireKind::Lan);
    EXPECT_EQ(engine->active_kind(), ControlWireKind::Lan);
  }
}

// Two peers, each with the relay and a LAN wire. The receiver's LAN
// transport holds lines its owner has not read when the receiver's LAN send
// fails; the LAN is re-dialled on both sides and every line arrives once, in
// the order sent.
TEST(MirrorHandOver, TwoWireFailoverDeliversEveryLineOnceInOrder) {
  MirrorHandoverRig rig;
  auto [lan_s, lan_r] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), kLan, kLan);
  auto [relay_s, relay_r] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), {}, {});
  lan_s->set_delivery_delay(20ms);
  relay_s->set_delivery_delay(300ms);
  auto sender = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, relay_s);
  auto receiver = MirrorEngine::create(rig.clock, ControlWireKind::ServerSignal, relay_r);
  sender->add_wire(lan_s);
  receiver->add_wire(lan_r);
  std::vector<std::uint64_t> got;
  RecvSlot waiting;

  auto send = [&](std::uint64_t n) {
    auto s = rig.start(send_line(sender, line(n)));
    rig.advance(1s);
    ASSERT_TRUE(s->first && *s->first);
  };
  send(1);
  drain(rig, receiver, got, waiting, 1);
  ASSERT_EQ(got, numbers(1, 1));
  for (std::uint64_t n = 2; n <= 6; ++n) send(n);
  EXPECT_EQ(lan_r->queued_incoming(), 5u);

  // The LAN connection breaks: the receiver learns it from a send, the
  // sender too; the relay carries the receiver's answer.
  lan_r->set_send_mode(Mode::Fail);
  lan_s->set_send_mode(Mode::Fail);
  auto answer = rig.start(send_line(receiver, line(100)));
  rig.advance(1s);
  ASSERT_TRUE(answer->first && *answer->first);
  EXPECT_EQ(relay_r->delivered().size(), 1u);

  auto [lan2_s, lan2_r] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), kLan, kLan);
  ASSERT_TRUE(sender->replace_or_add_wire(ControlWireKind::Lan, lan2_s));
  ASSERT_TRUE(receiver->replace_or_add_wire(ControlWireKind::Lan, lan2_r));
  for (std::uint64_t n = 7; n <= 9; ++n) send(n);
  drain(rig, receiver, got, waiting, 9);
  EXPECT_EQ(got, numbers(1, 9));
  drain(rig, receiver, got, waiting, 10);
  EXPECT_EQ(got.size(), 9u);
  EXPECT_EQ(lan2_s->delivered().size(), 3u);
}

}  // namespace
}  // namespace pn::control
