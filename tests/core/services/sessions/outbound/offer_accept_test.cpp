// The transfer offer and the accept wait in virtual time: the per-receive
// limit, the total bound on a chatty peer, and a receiver still asking its
// user.
#include "services/sessions/outbound/offer_accept.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "core/services/sessions/outbound/rig.hpp"
#include "domain/crypto/encoding.hpp"
#include "support/fake_wire.hpp"
#include "support/fill_keys.hpp"

namespace pn::outbound {
namespace {

using namespace std::chrono_literals;
using pn::test::FakeWire;

// Defined above kSidHex on purpose: namespace-scope objects in one file are initialised in order
// of definition, and the hex form is computed from these 16 bytes, giving 32 digits.
const std::array<std::uint8_t, 16> kOfferAcceptSid = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::string kSidHex = encoding::to_hex(kOfferAcceptSid);

// The three lines carry the same session id, so what tells them apart for the waiting side is
// their kind: a hold shows the receiver is still asking, an ack decides, and other() is mere
// traffic.
ControlMessage hold() { return ControlMessage(control::PathHold{kSidHex}); }
ControlMessage other() { return ControlMessage(control::Resumed{kSidHex}); }
ControlMessage ack(bool accept) { return ControlMessage(control::SessionAck{kSidHex, "", "", accept, "", "", std::nullopt}); }

// Lines the receiver sends, each at a time after the offer arrived.
struct Step {
  // Offset from the start of the script, not from the step before, so steps belong in ascending
  // order.
  std::chrono::milliseconds at;
  ControlMessage line;
};

// Parameters are taken by value because the coroutine is spawned detached: its own frame must keep
// the wire, clock and script alive after the caller has moved on.
boost::asio::awaitable<void> play(std::shared_ptr<FakeWire> w, std::shared_ptr<ManualClock> clock, std::vector<Step> script) {
  const std::int64_t t0 = clock->monotonic_ms();
  for (const auto& s : script) {
    co_await clock->sleep_until(t0 + s.at.count());
    // A failed send ends the script quietly. Timed-out cases need this, since their scripts can
    // run far past the moment the wire closes.
    if (!co_await w->send(s.line)) co_return;
  }
}

// Reads the offer, then plays the script while it records every later line.
boost::asio::awaitable<void> receiver(std::shared_ptr<FakeWire> w, std::shared_ptr<ManualClock> clock, std::vector<Step> script,
                                      std::shared_ptr<std::vector<ControlMessage>> seen) {
  auto offer = co_await w->recv();
  if (!offer) co_return;
  seen->push_back(*offer);
  // The script runs as a coroutine of its own so that reading goes on while it sleeps. Starting it
  // only after the offer was read makes every step time relative to that arrival.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, play(w, clock, std::move(script)), boost::asio::detached);
  while (true) {
    auto more = co_await w->recv();
    if (!more) co_return;
    seen->push_back(*more);
  }
}

struct Outcome {
  // Starts as a failure, so a run that never finishes cannot pass for an accepted one.
  Status result = fail(PnError::internal("not run"));
  std::int64_t elapsed_ms = 0;
  std::vector<ControlMessage> seen;
  bool wire_closed = false;
};

// Runs one offer against one scripted receiver on a fresh rig, so no clock time or wire state
// carries over between cases.
Outcome run(std::vector<Step> script) {
  test::OutboundRig rig;
  auto [near, far] = pn::test::make_fake_link(rig.clock, rig.ctx.get_executor());
  auto seen = std::make_shared<std::vector<ControlMessage>>();
  boost::asio::co_spawn(rig.ctx, receiver(far, rig.clock, std::move(script), seen), boost::asio::detached);
  crypto::PublicKey32 own = pn::test::pub_of(0x44);
  auto got = rig.run(offer_and_await_accept(near, build_transfer_offer(kOfferAcceptSid, own, {}), *rig.clock), 1000ms, 4'000);
  EXPECT_TRUE(got);
  Outcome o;
  if (got) o.result = std::move(*got);
  // Read before settle(), so only the wait itself is measured. The clock's absolute reading serves
  // as the elapsed time, which relies on a new rig starting at zero.
  o.elapsed_ms = rig.clock->monotonic_ms();
  // Lets the receiver coroutine pick up what was sent last, such as the Cancel after a timeout,
  // before its record is copied.
  rig.settle();
  o.seen = *seen;
  o.wire_closed = near->closed();
  return o;
}

// The first line falls at one period, not at zero, and the end is inclusive: every(15s, 2min, ...)
// yields eight lines, the last at 120 s.
std::vector<Step> every(std::chrono::milliseconds period, std::chrono::milliseconds until, ControlMessage line) {
  std::vector<Step> out;
  for (auto t = period; t <= until; t += period) out.push_back({t, line});
  return out;
}

TEST(OfferAccept, Outcomes) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::optional<std::string> error;  // nullopt: accepted
    std::int64_t elapsed_ms;
  };
  auto then = [](std::vector<Step> s, Step last) {
    s.push_back(std::move(last));
    return s;
  };
  // The times pin three limits. Silence ends the wait after 20 s. Unrelated lines every 15 s beat
  // that limit but not the 60 s total. Holds do extend the total: when they stop at 120 s, the
  // wait ends 20 s later, at 140 s, and when they go on for 40 minutes, it ends at 31 minutes.
  const std::vector<Case> cases = {
      {"accepted", {{3s, ack(true)}}, std::nullopt, 3'000},
      {"refused", {{2s, other()}, {4s, ack(false)}}, "receiver rejected the LAN transfer", 4'000},
      {"silent", {}, "no LAN accept-ack from receiver", 20'000},
      {"chatty peer is bounded in total", every(15s, 10min, other()), "no LAN accept-ack from receiver", 60'000},
      {"asking for ten minutes, then accepts", then(every(15s, 10min, hold()), {10min + 5s, ack(true)}), std::nullopt,
       605'000},
      {"stops asking", every(15s, 2min, hold()), "no LAN accept-ack from receiver", 140'000},
      {"asks past the card's lifetime", every(15s, 40min, hold()), "no LAN accept-ack from receiver", 31 * 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.script);
    EXPECT_EQ(o.elapsed_ms, c.elapsed_ms);
    // Guards seen[0] below. A failed ASSERT returns from the whole test, so later cases would not
    // run.
    ASSERT_FALSE(o.seen.empty());
    const auto* offer = o.seen[0].get_if<control::SessionHello>();
    ASSERT_TRUE(offer);
    if (!c.error) {
      EXPECT_TRUE(o.result);
      EXPECT_FALSE(o.wire_closed);
      continue;
    }
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message(), *c.error);
    // Both failures come back as errors, but a timeout is a Transport one, while a refusal is a
    // Protocol one and is not checked for a Cancel or a closed wire.
    const bool timed_out = *c.error == "no LAN accept-ack from receiver";
    EXPECT_EQ(o.result.error().kind(), timed_out ? ErrorKind::Transport : ErrorKind::Protocol);
    if (timed_out) {
      // The receiver is told, and nothing it sends later reaches a reader.
      ASSERT_EQ(o.seen.size(), 2u);
      const auto* cancel = o.seen[1].get_if<control::Cancel>();
      ASSERT_TRUE(cancel);
      EXPECT_EQ(cancel->session_id, kSidHex);
      EXPECT_TRUE(o.wire_closed);
    }
  }
}

TEST(OfferAccept, OfferMembers) {
  const crypto::PublicKey32 own = pn::test::pub_of(0x44);
  std::vector<control::NearbyFileDesc> files = {control::NearbyFileDesc{"00112233445566778899aabbccddeeff", "a", 1,
                                                                        std::string(64, 'a'), std::string(64, 'b'),
                                                                        {std::string(64, 'c')}, 4096}};
  const auto h = build_transfer_offer(kOfferAcceptSid, own, files);
  EXPECT_EQ(h.session_id, kSidHex);
  EXPECT_EQ(h.device_cert, "");
  // Padded base64 turns each started group of 3 bytes into 4 characters: 32 key bytes give 44, and
  // the 64 signature bytes below give 88.
  EXPECT_EQ(h.eph_pub.size(), 44u);
  EXPECT_EQ(*encoding::base64_decode(h.eph_pub), std::vector<std::uint8_t>(own.begin(), own.end()));
  EXPECT_EQ(h.tls_cert_fp, std::string(64, '0'));
  EXPECT_EQ(h.eph_sig.size(), 88u);
  EXPECT_EQ(*encoding::base64_decode(h.eph_sig), std::vector<std::uint8_t>(64, 0));
  EXPECT_FALSE(h.kex);
  EXPECT_FALSE(h.tier);
  EXPECT_EQ(h.files, files);
  // A hold for another session is not ours.
  EXPECT_FALSE(receiver_still_asking(ControlMessage(control::PathHold{std::string(32, '0')}), kSidHex));
  // Same message kind as the line before; only the session id differs, so the id must be part of
  // the match.
  EXPECT_TRUE(receiver_still_asking(hold(), kSidHex));
}

// Swapping the two public keys must not change the result, as each side passes its own key first.
// The session id must change it: flipping one bit, byte 3 going from 3 to 2, is enough.
TEST(CertLinkKey, BothSidesAgree) {
  const crypto::PublicKey32 a = pn::test::pub_of(0x01), b = pn::test::pub_of(0x02);
  const auto secret = pn::test::key_of(0x09);
  const auto ours = derive_cert_link_key(a, b, kOfferAcceptSid, secret);
  EXPECT_EQ(ours, derive_cert_link_key(b, a, kOfferAcceptSid, secret));
  auto other = kOfferAcceptSid;
  other[3] ^= 1;
  EXPECT_NE(ours, derive_cert_link_key(a, b, other, secret));
}

}  // namespace
}  // namespace pn::outbound
