/*
 * Checks how a bridge admits local connections as numbered lanes on one link between two peers. A
 * dialing bridge opens two loopback listeners, control and data; a connection must first send a
 * 16-byte token, and then an open frame goes to the peer. The Dialer fixture puts a real mux at
 * one end and lets the test read and send raw frames at the other. Other tests join two muxes,
 * leave the link out, or carry it over the platform stream slot.
 */
#include "transports/awdl_mux/mux.hpp"

#include <gtest/gtest.h>

#include "lane_rig.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "transports/platform_stream/platform_stream.hpp"

namespace pn::awdl_mux {
namespace {

using namespace pn::test::lanes;
using pn::test::eventually;
using platform::awdl::BridgeDialInfo;

// The admission test counts log entries by this text, so a change to the logged wording has to be
// made here as well.
constexpr const char* kNoToken = "dropped a loopback connection that did not present the lane's dial token";

Bytes token_bytes(const BridgeDialInfo& d) { return Bytes(d.token.begin(), d.token.end()); }

// No frame at all and a frame of another kind both give nullopt, so a caller cannot tell them
// apart.
std::optional<LaneOpen> as_open(const std::optional<DecodedLaneFrame>& f) {
  if (!f || !std::holds_alternative<LaneOpen>(*f)) return std::nullopt;
  return std::get<LaneOpen>(*f);
}

// A dialing bridge whose peer is the rig's raw link end.
struct Dialer {
  explicit Dialer(bool manual_clock = false)
      : rig(manual_clock), mux(rig.rt, unused_endpoint(), unused_endpoint(), rig.pair.a),
        info(*rig.rt->block_on(mux.open_dialing_bridge())) {}
  ~Dialer() { mux.close_bridge(); }
  // A connection that presented the token, once the peer saw its open.
  std::optional<LaneOpen> admitted(Conn& c, const std::string& from = "127.0.0.1", bool data = false) {
    c = connect_from(from, data ? info.data : info.control);
    c.send(token_bytes(info));
    // Takes the next frame from the peer's end, whatever it is, so a test must first read off
    // earlier frames such as a lane's close.
    return as_open(rig.next_frame());
  }
  // mux is built from rig, and info comes from opening the bridge on mux, so the three must stay
  // in this order.
  Rig rig;
  AwdlMux mux;
  BridgeDialInfo info;
};

TEST(LaneBridge, ADialedLaneReachesTheServingSidesListenerAndBack) {
  Rig rig;
  Listener control_server;
  AwdlMux serving(rig.rt, control_server.endpoint(), unused_endpoint(), rig.pair.b);
  AwdlMux dialing(rig.rt, unused_endpoint(), unused_endpoint(), rig.pair.a);
  ASSERT_TRUE(rig.rt->block_on(serving.open_serving_bridge()));
  auto info = rig.rt->block_on(dialing.open_dialing_bridge());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(dial_token_for(info->control), info->token);
  EXPECT_EQ(dial_token_for(info->data), info->token);  // one token for both listeners
  EXPECT_TRUE(info->control.address().is_loopback());

  Conn client = connect_from("127.0.0.1", info->control);
  Bytes first = token_bytes(*info);
  // Sent in one write of 17 bytes, so admission must take exactly 16 and pass the rest on; reading
  // more would lose the p of ping.
  first.push_back('p');  // the first byte after the token is the lane's first
  client.send(first);
  client.send(std::string("ing"));
  Conn served = control_server.accept();
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served.read(4), "ping");
  served.send(std::string("pong"));
  EXPECT_EQ(client.read(4), "pong");
  // The end of the server's writing has to cross both bridges and reach the client as the end of
  // its stream.
  served.shut_write();
  EXPECT_TRUE(client.ends_within());

  dialing.close_bridge();
  EXPECT_EQ(dial_token_for(info->control), std::nullopt);
  serving.close_bridge();
}

TEST(LaneBridge, LanesAreNumberedFromOneWhateverTheirKind) {
  Dialer d;
  Conn a, b;
  // The data lane goes first, which shows that both kinds draw from one counter.
  auto first = d.admitted(a, "127.0.0.1", /*data=*/true);
  auto second = d.admitted(b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->lane, 1);
  EXPECT_EQ(first->kind, EndpointKind::Data);
  EXPECT_EQ(second->lane, 2);
  EXPECT_EQ(second->kind, EndpointKind::Control);
}

// After the 16-bit counter wraps, a lane id still in use is skipped, never reused.
TEST(LaneBridge, AWrappedCounterSkipsTheIdsOfLanesStillOpen) {
  Dialer d;
  Conn one, two, three, four;
  ASSERT_EQ(d.admitted(one)->lane, 1);
  // Set by hand to reach the wrap without opening 65535 lanes. The ids then run 65535, 0, and 2,
  // because 1 is still open; 0 is a usable id.
  d.mux.session()->next_lane_id = 65535;
  ASSERT_EQ(d.admitted(two)->lane, 65535);
  ASSERT_EQ(d.admitted(three)->lane, 0);
  EXPECT_EQ(d.admitted(four)->lane, 2);
  EXPECT_EQ(d.mux.session()->lane_count(), 4u);
  // Lane 1 still carries its own bytes.
  d.rig.send_raw(data_frame(1, "still one"));
  EXPECT_EQ(one.read(9), "still one");
}

TEST(LaneBridge, AdmissionDropsWhatDoesNotPresentTheTokenFromEveryAddress) {
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.53.9"}) {
    SCOPED_TRACE(from);
    test::LogCapture log;
    Dialer d(/*manual_clock=*/true);
    Dialer other;  // a second bridge: its token is no key to the first

    Bytes wrong_last = token_bytes(d.info);
    // Right in the first 15 bytes, so a comparison that stopped early would let it in.
    wrong_last[15] ^= 1;
    Conn wrong = connect_from(from, d.info.control);
    wrong.send(wrong_last);
    EXPECT_TRUE(wrong.ends_within());  // at once: the clock has not moved

    Conn foreign = connect_from(from, d.info.data);
    foreign.send(token_bytes(other.info));
    EXPECT_TRUE(foreign.ends_within());

    Conn slow = connect_from(from, d.info.control);
    Bytes fifteen = token_bytes(d.info);
    fifteen.pop_back();
    slow.send(fifteen);
    // The timeout must be waiting on the manual clock before time is advanced, or the step would
    // not count towards it.
    d.rig.clock->wait_for_sleepers(1);
    EXPECT_FALSE(slow.ends_within(std::chrono::milliseconds(100)));
    d.rig.clock->advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(slow.ends_within(std::chrono::milliseconds(100)));
    // 4999 + 1 = 5000 milliseconds, which pins the token's time limit to the millisecond.
    d.rig.clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(slow.ends_within());

    Conn empty = connect_from(from, d.info.data);
    empty.shut_write();  // ends before 16 bytes: a read error
    EXPECT_TRUE(empty.ends_within());

    // One entry each for wrong, foreign, slow and empty.
    EXPECT_TRUE(eventually([&] { return log.with_message(kNoToken).size() == 4; }));
    EXPECT_EQ(d.mux.session()->lane_count(), 0u);
    EXPECT_FALSE(d.rig.next_frame(std::chrono::milliseconds(50)));  // no open ever went out
  }
}

TEST(LaneBridge, ANinthLaneIsRefusedAndTheBridgeStaysUp) {
  test::LogCapture log;
  Dialer d;
  std::vector<Conn> lanes(8);
  // Alternates data and control lanes and uses a new address for each, so the limit of eight is
  // shown to cover the bridge as a whole.
  for (std::size_t i = 0; i < lanes.size(); ++i)
    ASSERT_TRUE(d.admitted(lanes[i], "127.0.0." + std::to_string(i + 1), i % 2 == 0)) << i;
  Conn ninth = connect_from("127.0.0.9", d.info.control);
  ninth.send(token_bytes(d.info));
  EXPECT_TRUE(ninth.ends_within());
  EXPECT_TRUE(eventually([&] { return log.with_message("refusing a loopback connection: 8 lanes are already open").size() == 1; }));
  EXPECT_FALSE(d.mux.session()->closed());
  // One lane ends: there is room again.
  lanes[0].shut_write();
  // The lane is removed in the background after the client ends it, so a new connection made too
  // early could still be refused.
  ASSERT_TRUE(eventually([&] { return d.mux.session()->lane_count() == 7; }));
  (void)d.rig.next_frame();  // the close of lane 1
  Conn again;
  // Lanes 1 to 8 were used. The refused connection took no number, and the freed 1 is not handed
  // out while the counter goes on.
  EXPECT_EQ(d.admitted(again)->lane, 9);
}

TEST(LaneBridge, ASecondDialingBridgeRetiresTheFirst) {
  Dialer d;
  auto first = d.info;
  auto second = d.rig.rt->block_on(d.mux.open_dialing_bridge());
  ASSERT_TRUE(second);
  EXPECT_EQ(dial_token_for(first.control), std::nullopt);
  EXPECT_EQ(dial_token_for(first.data), std::nullopt);
  EXPECT_EQ(dial_token_for(second->control), second->token);
  EXPECT_NE(first.token, second->token);
  // The first bridge's listeners no longer admit anything.
  EXPECT_TRUE(eventually([&] {
    Conn c = connect_from("127.0.0.1", first.control);
    // The connection may fail outright or be accepted and then dropped; either way it was not
    // admitted.
    return !c.ok() || c.ends_within(std::chrono::milliseconds(200));
  }));
}

TEST(LaneBridge, WithNoPlatformLinkNothingOpens) {
  auto rt = *SafeRuntime::build();
  // The slot outlives a single test, so it is emptied here in case a stream is still set.
  transports::set_platform_stream(nullptr);
  AwdlMux mux(rt, unused_endpoint(), unused_endpoint());
  EXPECT_FALSE(mux.has_platform_link());
  for (auto r : {rt->block_on(mux.open_serving_bridge()).error(), rt->block_on(mux.open_dialing_bridge()).error()}) {
    EXPECT_EQ(r.kind(), ErrorKind::Transport);
    EXPECT_EQ(r.message(), "awdl: no platform link is registered");
  }
  EXPECT_EQ(mux.session(), nullptr);  // nothing was bound or started
  // Closing with nothing open, and closing twice, must both be harmless.
  mux.close_bridge();
  mux.close_bridge();
}

// The platform stream slot is where a platform's peer stream becomes the bridges' link.
TEST(LaneBridge, APlatformStreamInTheSlotCarriesTheLanes) {
  // Passes what one stream sends on to the stream at the far end, standing in for a platform's
  // link.
  struct Loop final : transports::PlatformPeerStream {
    std::shared_ptr<transports::PlatformStream> far;
    std::shared_ptr<SafeRuntime> rt;
    Result<void> send(transports::LinkFrame f) override {
      auto target = far;
      // The stream and the frame are parameters, not captures: a coroutine copies its parameters
      // into its own frame, while captures would go with the temporary lambda before it finished.
      rt->spawn([](std::shared_ptr<transports::PlatformStream> s, transports::LinkFrame f) -> boost::asio::awaitable<void> {
        (void)co_await s->deliver(std::move(f));
      }(target, std::move(f))).detach();
      return {};
    }
    void close() override {}
  };
  Rig rig;
  auto out = std::make_shared<Loop>();
  out->rt = rig.rt;
  auto here = std::make_shared<transports::PlatformStream>(rig.rt->executor(), out);
  // The far end is the rig's raw link: frames delivered here come from it.
  transports::set_platform_stream(here);
  AwdlMux mux(rig.rt, unused_endpoint(), unused_endpoint());
  EXPECT_TRUE(mux.has_platform_link());
  auto far_peer = std::make_shared<Loop>();
  far_peer->rt = rig.rt;
  far_peer->far = here;
  auto far = std::make_shared<transports::PlatformStream>(rig.rt->executor(), far_peer);
  // Set late because the two streams refer to each other. It must happen before the bridge opens,
  // since a send with no far end would deliver to a null stream.
  out->far = far;
  auto info = rig.rt->block_on(mux.open_dialing_bridge());
  ASSERT_TRUE(info);
  Conn c = connect_from("127.0.0.1", info->control);
  c.send(token_bytes(*info));
  auto got = rig.rt->block_on(far->recv_frame());
  // The first check is for an error, the second for a link that ended without a frame.
  ASSERT_TRUE(got && *got);
  auto open = decode_lane_frame(**got);
  ASSERT_TRUE(std::holds_alternative<LaneOpen>(open));
  EXPECT_EQ(std::get<LaneOpen>(open).lane, 1);
  // Closing the stream ends the session's link: queued frames first, then the end.
  here->close();
  EXPECT_TRUE(eventually([&] { return mux.session()->closed(); }));
  mux.close_bridge();
  // Empties the slot so that a later test does not pick up this closed stream.
  transports::set_platform_stream(nullptr);
}

}  // namespace
}  // namespace pn::awdl_mux
