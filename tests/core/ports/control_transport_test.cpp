/*
 * Checks the control transport interface as its callers use it: the default answers to its
 * queries, a shared handle that forwards to the transport behind it, and boxed sends and receives.
 * Bare serves for the defaults. The other tests feed messages or raw lines into a pipe with two
 * ends, a and b, and run each operation to its end with block_on from the test's own thread.
 */
#include "ports/transports/control_transport.hpp"

#include <gtest/gtest.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/control_pipe.hpp"

namespace pn {
namespace {

using test::make_control_pipe;

// Has the form that the session id check further down demands: 32 hex digits, all lowercase.
constexpr const char* kControlTransportSid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::shared_ptr<SafeRuntime> runtime() {
  auto rt = SafeRuntime::build();
  EXPECT_TRUE(rt);
  return *rt;
}

// A transport that implements only the two operations every wire must.
struct Bare final : ControlTransport {
  asio::awaitable<Status> send(const ControlMessage&) override { co_return Status{}; }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "bare"); }
};

TEST(ControlTransport, QueriesDefaultToNo) {
  Bare t;
  EXPECT_FALSE(t.is_ble());
  EXPECT_FALSE(t.is_sealed());
  EXPECT_FALSE(t.is_lan());
  EXPECT_FALSE(t.peer_addr());
  EXPECT_EQ(wire_kind_name(ControlWireKind::Ble), "Ble");
  EXPECT_EQ(wire_kind_name(ControlWireKind::ServerSignal), "ServerSignal");
  EXPECT_EQ(wire_kind_name(ControlWireKind::Lan), "Lan");
}

TEST(ControlTransport, SharedHandleForwardsEverything) {
  auto rt = runtime();
  const PeerAddr peer(asio::ip::make_address("127.0.0.1"), 53317);
  // The two ends get different traits, so a handle that fell back to the interface's defaults
  // would be caught.
  auto [a, b] = make_control_pipe(rt->executor(), {.lan = true, .peer = peer}, {.ble = true, .sealed = true});
  SharedControlTransport shared_a(a), shared_b(b);
  EXPECT_TRUE(shared_a.is_lan());
  EXPECT_FALSE(shared_a.is_ble());
  EXPECT_EQ(shared_a.peer_addr(), peer);
  EXPECT_TRUE(shared_b.is_ble());
  EXPECT_TRUE(shared_b.is_sealed());
  EXPECT_FALSE(shared_b.peer_addr());

  const ControlMessage pause(control::Pause{kControlTransportSid});
  EXPECT_TRUE(rt->block_on(shared_a.send(pause)));
  auto got = rt->block_on(shared_b.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pause);
  // The sending end saw exactly one line, the message's own JSON.
  EXPECT_EQ(a->sent_lines(), std::vector<std::string>{*pause.to_json()});
}

TEST(ControlTransport, ReceiveSkipsUnknownKindsAndFailsOnBadLines) {
  auto rt = runtime();
  auto [a, b] = make_control_pipe(rt->executor());
  // All four lines are queued before the first receive. This one has an unknown type and produces
  // neither a message nor an error, so the first receive returns the line after it.
  b->inject_line(R"({"type":"from-a-newer-build","x":1})");
  b->inject_line(R"({"type":"reconnect-hello"})");
  // The same digits as kControlTransportSid but in uppercase, which is what the expected error
  // objects to.
  b->inject_line(R"({"type":"paused","sessionId":"0F1E2D3C4B5A69788796A5B4C3D2E1F0","reason":"wifi-off"})");
  b->inject_line(R"({"type":"resumed","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})");

  auto first = rt->block_on(recv_boxed(b));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->kind(), ControlKind::ReconnectHello);

  auto second = rt->block_on(recv_boxed(b));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), PnError::protocol("paused: sessionId must be 32 lowercase-hex chars"));

  // The failure ended one receive, not the stream.
  auto third = rt->block_on(recv_boxed(b));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, ControlMessage(control::Resumed{kControlTransportSid}));

  // The queued lines are used up by now, so the next receive finds only the closed end and must
  // fail rather than wait.
  b->close_incoming();
  auto closed = rt->block_on(recv_boxed(b));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Transport);
}

TEST(ControlTransport, BoxedOperationsKeepTheTransportAlive) {
  auto rt = runtime();
  auto [a, b] = make_control_pipe(rt->executor());
  ControlTransportHandle sender = a;
  ControlMessage cancel(control::Cancel{kControlTransportSid, std::string("user")});
  auto op = send_boxed(std::move(sender), cancel);
  a.reset();  // only the boxed operation holds the sending end now
  // The operation has not run yet. Overwriting the variable now proves that it kept its own copy
  // of the message: the receiver must still get the Cancel.
  cancel = ControlMessage(control::QuickShareEnd{});
  EXPECT_TRUE(rt->block_on(std::move(op)));
  auto got = rt->block_on(recv_boxed(b));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ControlMessage(control::Cancel{kControlTransportSid, std::string("user")}));
}

}  // namespace
}  // namespace pn
