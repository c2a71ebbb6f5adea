// The small pieces every receive path shares: the replay caches, the
// primed transport, the seal-salt peek, session mirrors and the nearby
// transfer key.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "domain/crypto/encoding.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/nearby/recv/primed.hpp"
#include "services/sessions/receiver/accept.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "services/sessions/session_types/session_ops.hpp"
#include "support/control_pipe.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;

// Writes n big-endian into the first two bytes and leaves the rest zero, so different n give
// different ids: 9999 becomes 27 0f followed by zeros.
ReplayCache::Id rid(std::uint16_t n) {
  ReplayCache::Id a{};
  a[0] = static_cast<std::uint8_t>(n >> 8);
  a[1] = static_cast<std::uint8_t>(n);
  return a;
}

// An own device's hello, kept for the whole window: the very hello again
// is a replay, a fresh one (its own ephemeral key) under the same id is the
// sender's retry; an id another path recorded takes no retry at all.
TEST(ReplayCache, AHelloIsRefusedAgainButAFreshHelloUnderItsIdIsARetry) {
  // The cache shares this clock with the test, and time moves only when the test moves it, so the
  // millisecond edges below are exact.
  auto clock = std::make_shared<ManualClock>();
  ReplayCache cache(clock);
  ReplayCache::HelloKey first{}, second{};
  first.fill(1);
  second.fill(2);
  EXPECT_EQ(cache.remember_hello(rid(1), first), HelloAdmit::Fresh);
  // Asking does not record: the second key is looked up here and still counts as a retry, not a
  // replay, when it is remembered below.
  EXPECT_TRUE(cache.seen_hello(rid(1), first));
  EXPECT_FALSE(cache.seen_hello(rid(1), second));
  clock->advance(300ms);
  EXPECT_EQ(cache.remember_hello(rid(1), first), HelloAdmit::Replay);
  EXPECT_EQ(cache.remember_hello(rid(1), second), HelloAdmit::Retry);
  EXPECT_EQ(cache.remember_hello(rid(1), second), HelloAdmit::Replay);
  // This is 300,299 ms after the first hello but 299,999 ms after the retry. The first key is
  // still refused, so the retry restarted the window for the whole id and kept the older key
  // beside the new one.
  clock->advance(299'999ms);
  EXPECT_EQ(cache.remember_hello(rid(1), first), HelloAdmit::Replay) << "the retry renewed the window";
  // Now the retry is exactly 300,000 ms old, which counts as expired. The replay refused one
  // millisecond earlier did not renew the window, or the id would still be held here.
  clock->advance(1ms);
  EXPECT_FALSE(cache.seen_hello(rid(1), first));
  EXPECT_EQ(cache.remember_hello(rid(1), first), HelloAdmit::Fresh);
  // An id recorded without its hello (a path that admits no retry).
  ASSERT_TRUE(cache.remember(rid(2)));
  EXPECT_EQ(cache.remember_hello(rid(2), first), HelloAdmit::Replay);
  // Another spelling of the same key is no fresh hello.
  const std::string b64 = encoding::base64url_encode(first);
  EXPECT_EQ(ReplayCache::hello_key(b64), first);
  EXPECT_NE(ReplayCache::hello_key(b64 + "x"), first);
}

TEST(ReplayCache, RemembersForFiveMinutesAndEvictsAtTheCap) {
  auto clock = std::make_shared<ManualClock>();
  ReplayCache cache(clock);
  EXPECT_TRUE(cache.remember(rid(1)));
  EXPECT_FALSE(cache.remember(rid(1)));
  EXPECT_TRUE(cache.seen_recently(rid(1)));
  // The edge lies between 299,999 ms, still refused, and 300,000 ms, admitted again. The refused
  // call in between leaves the old stamp alone, so repeating an id cannot keep it blocked.
  clock->advance(299'999ms);
  EXPECT_FALSE(cache.remember(rid(1)));
  clock->advance(1ms);
  EXPECT_FALSE(cache.seen_recently(rid(1)));
  EXPECT_TRUE(cache.remember(rid(1)));
  // Forgetting frees the id at once: no time passes before it is admitted again.
  cache.forget(rid(1));
  EXPECT_TRUE(cache.remember(rid(1)));
  // A stamp from the future counts as age 0.
  clock->set_unix_ms(clock->unix_now_ms() - 10'000);
  EXPECT_TRUE(cache.seen_recently(rid(1)));

  // One record per millisecond gives each id its own stamp, so rid(0) is clearly the oldest. The
  // counter has 16 bits, so the capacity must fit in them or the loop would not end, and it must
  // stay below 9999 for the two ids used afterwards to be new.
  ReplayCache full(clock);
  for (std::uint16_t n = 0; n < kReplayCapacity; ++n) {
    full.record(rid(n));
    clock->advance(1ms);
  }
  full.record(rid(9999));  // none old enough: the oldest one goes
  EXPECT_EQ(full.size(), kReplayCapacity);
  EXPECT_FALSE(full.seen_recently(rid(0)));
  EXPECT_TRUE(full.seen_recently(rid(1)));
  // The youngest entry, rid(9999), was recorded at the current time, so this step brings it to
  // exactly 300,000 ms and the others beyond it. One entry is left after the next record.
  clock->advance(300'000ms);
  full.record(rid(10000));  // everything expired is pruned first
  EXPECT_EQ(full.size(), 1u);
}

TEST(PrimedTransport, HandsOutTheQueueFirstAndSendsAtOnce) {
  boost::asio::io_context ctx;
  auto [a, b] = test::make_control_pipe(ctx.get_executor());
  const std::string sid(32, 'a');
  // The first message and the list after it form one queue in that order: pause, resume, resumed.
  auto primed = nearby::recv::prime(b, ControlMessage(control::Pause{sid}),
                                    {ControlMessage(control::Resume{sid}), ControlMessage(control::Resumed{sid})});
  std::vector<std::string> got;
  // The lambda takes what it needs as parameters, which live in the coroutine frame. Captures
  // would be gone with the temporary closure at the end of this statement, before ctx runs the
  // body.
  boost::asio::co_spawn(
      ctx,
      [](std::shared_ptr<nearby::recv::PrimedTransport> t, std::shared_ptr<test::ControlPipeEnd> peer,
         std::vector<std::string>* out) -> asio::awaitable<void> {
        // Sent while the primed queue is still unread, so sending must not wait for it to drain.
        // It is also the single line counted on b at the end: the primed messages are handed to
        // the reader and not put on the wire.
        const ControlMessage sent(control::Cancel{std::string(32, 'a'), std::nullopt});
        (void)co_await t->send(sent);
        // This one really crosses the pipe and is there before the first read, yet it has to come
        // out fourth, behind the three primed messages.
        const ControlMessage wire(control::Paused{std::string(32, 'a'), "wifi-off"});
        (void)co_await peer->send(wire);
        // An error is stored as its message text, so a failed read shows up in the comparison in
        // place of a kind name.
        for (int i = 0; i < 4; ++i) {
          auto m = co_await t->recv();
          out->push_back(m ? std::string(m->kind_name()) : m.error().message());
        }
      }(primed, a, &got),
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler carries the exception out of run_for and into the
        // test, where it would otherwise be lost.
        if (e) std::rethrow_exception(e);
      });
  // Returns early once the work is done. A read that never completes ends here after five seconds
  // and fails the comparison instead of hanging the run.
  ctx.run_for(5s);
  EXPECT_EQ(got, (std::vector<std::string>{"pause", "resume", "resumed", "paused"}));
  EXPECT_EQ(b->sent_lines().size(), 1u);
}

TEST(SealSaltPeek, WhatCountsAsAnAdvert) {
  const std::string salt(32, 'a');
  struct Case {
    std::string line;
    bool advert;
    bool mac;
  };
  // There are two grades of fault. A zero or boolean time, or a MAC that is not hex, costs the
  // line its MAC but it stays an advert. A salt of 15 or 17 bytes, a repeated key, a time given as
  // a string or a negative number, another type or cut-off JSON means no advert at all. The array
  // form is read by position.
  const Case cases[] = {
      {R"({"type":"seal-salt","salt":")" + salt + R"("})", true, false},
      // The sender stamps its advert with a time; the MAC is over that time.
      {R"({"type":"seal-salt","salt":")" + salt + R"(","fresh":1765000000000,"mac":"0a0b"})", true, true},
      {R"({"type":"seal-salt","salt":")" + salt + R"(","fresh":0,"mac":"0a0b"})", true, false},
      {R"({"type":"seal-salt","salt":")" + salt + R"(","fresh":true,"mac":"0a0b"})", true, false},
      {R"({"type":"seal-salt","salt":")" + salt + R"(","fresh":false,"mac":"0a0b"})", true, false},
      {R"({"type":"seal-salt","salt":")" + salt + R"(","fresh":1765000000000,"mac":"zz"})", true, false},
      {R"(["seal-salt",")" + salt + R"(",1765000000000,"0a0b"])", true, true},
      {R"({"type":"seal-salt","salt":")" + std::string(30, 'a') + R"("})", false, false},
      {R"({"type":"seal-salt","salt":")" + std::string(34, 'a') + R"("})", false, false},
      {R"({"type":"seal-salt2","salt":")" + salt + R"("})", false, false},
      {R"({"type":"seal-salt","type":"seal-salt","salt":")" + salt + R"("})", false, false},
      {R"({"type":"seal-salt","salt":")" + salt + R"(","fresh":"1"})", false, false},
      {R"({"type":"seal-salt","salt":")" + salt + R"(","fresh":-5})", false, false},
      {R"({"type":"seal-salt", salt)", false, false},
      {R"({"type":"session-hello","salt":")" + salt + R"("})", false, false},
  };
  for (const auto& c : cases) {
    auto p = accept::peek_seal_salt(c.line);
    EXPECT_EQ(p.has_value(), c.advert) << c.line;
    if (p) {
      EXPECT_EQ(p->mac.has_value(), c.mac) << c.line;
      if (p->mac) {
        // The time appears twice in the result, in the MAC part and in the advert, and both must
        // be the value from the line.
        EXPECT_EQ(p->mac->fresh, 1765000000000u) << c.line;
        EXPECT_EQ(p->advert.fresh, std::optional<std::uint64_t>(1765000000000u)) << c.line;
      }
    }
  }
}

// The limit is 32 mirrors. A true result does not prove that an entry was made: the 33rd call also
// returns true, and the map shows that its id is absent.
TEST(SessionMirrors, A33rdLiveMirrorGoesWithoutAnEntryAndIsNotRefused) {
  boost::asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  NearbyReceiver rx;
  std::vector<std::shared_ptr<control::MirrorEngine>> live;
  auto [a, b] = test::make_control_pipe(ctx.get_executor());
  for (int i = 0; i < 32; ++i) {
    // The vector keeps a second reference to each mirror, which is what makes it count as live.
    // Without it the entries could be swept and the map would not fill up.
    live.push_back(control::MirrorEngine::create(clock, ControlWireKind::Lan, a));
    ASSERT_TRUE(register_session_mirror(rx, encoding::to_hex(ReplayCache::Id{static_cast<std::uint8_t>(i)}), live.back()));
  }
  auto extra = control::MirrorEngine::create(clock, ControlWireKind::Lan, a);
  EXPECT_TRUE(register_session_mirror(rx, std::string(32, 'f'), extra));
  EXPECT_EQ(rx.session_mirrors.lock()->size(), 32u);
  EXPECT_FALSE(rx.session_mirrors.lock()->contains(std::string(32, 'f')));
  // An id already held always takes the new mirror; a mirror nobody else holds is swept.
  EXPECT_TRUE(register_session_mirror(rx, encoding::to_hex(ReplayCache::Id{0}), extra));
  // Drops the test's reference to the mirror under id 1f00…, the last of the 32, so that entry can
  // be swept to make room for the next one.
  live.pop_back();
  EXPECT_TRUE(register_session_mirror(rx, std::string(32, 'f'), control::MirrorEngine::create(clock, ControlWireKind::Lan, a)));
}

TEST(NearbyTransferKey, IsHkdfOverTheSessionIdAndContext) {
  // Secret and context have the same type, so the compiler would not notice if they were swapped.
  // Different fill bytes make such a mix-up change the derived key.
  std::array<std::uint8_t, 32> secret{}, ctx{};
  secret.fill(1);
  ctx.fill(2);
  std::array<std::uint8_t, 16> sid{};
  sid.fill(3);
  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:01.. -kdfopt hexsalt:03..
  //   -kdfopt hexinfo:<"pellun/nearby-transfer/v1" 02..> HKDF
  const auto k = admission::derive_nearby_transfer_key(secret, sid, ctx);
  // A fixed answer pins the label, the order of the info bytes, the salt and the output length
  // together; changing one of them breaks agreement with a peer that still derives the old way.
  EXPECT_EQ(encoding::to_hex(k), "c5246221c9a88ecc67e0a11ac14947d47890a6c15b706726eb8ee7d2dd20b5e7");
}

TEST(OfferedFileDescs, WireFormsAreCheckedHashesFirst) {
  // The id is given in upper case on purpose: it is parsed to bytes, and offered_file_ids below
  // returns it in lower case, so ids that differ in case alone compare equal.
  control::NearbyFileDesc ok{std::string(32, 'A'), "a.txt", 5, std::string(64, 'b'), std::string(64, 'c'),
                             {std::string(64, 'd')}, 1024};
  auto parsed = session_types::parse_wire(ok);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(session_types::offered_file_ids({*parsed}), (std::set<std::string>{std::string(32, 'a')}));
  struct Case {
    // Damages a copy of the valid description. Each row starts again from that valid one, so
    // faults do not add up between rows.
    std::function<void(control::NearbyFileDesc&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& d) { d.file_id = std::string(30, 'a'); }, "nearby file desc: bad 16-byte hex"},
      {[](auto& d) { d.file_id = std::string(33, 'a'); }, "nearby file desc: bad 16-byte hex"},
      {[](auto& d) { d.sha256 = "zz"; }, "nearby file desc: bad 32-byte hex"},
      {[](auto& d) { d.merkle_root = std::string(62, 'a'); }, "nearby file desc: bad 32-byte hex"},
      // A bad block hash is found before a bad file id.
      {[](auto& d) { d.block_hashes.push_back("00"); d.file_id = "x"; }, "nearby file desc: bad 32-byte hex"},
  };
  for (const auto& c : cases) {
    auto d = ok;
    c.spoil(d);
    auto r = session_types::parse_wire(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Compared as whole text, so field names, their order and the session id are all pinned, not
  // just the accept flag.
  EXPECT_EQ(*session_types::build_session_ack(std::string(32, 'e'), false).to_json(),
            R"({"type":"session-ack","sessionId":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","deviceCert":"",)"
            R"("ephPub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","accept":false,)"
            R"("tlsCertFp":"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("ephSig":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})");
}

}  // namespace
}  // namespace pn::sessions
