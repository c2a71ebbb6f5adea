/*
 * Runs the advert sender and receiver coroutines over a fake transport and a manual clock, and
 * checks the advert text and its validation directly. Rig holds the state the loops run on. A test
 * spawns a loop on its io_context, delivers datagrams or sets faults on the transport, advances
 * the clock with run_for, and then reads what the transport, the listener and the log capture
 * recorded. Time moves when a test moves it, so periods can be checked to one 50 ms step. Storing
 * true in the stop flag and running the clock a little further lets a loop finish.
 */
#include "services/discovery/engine/service/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/discovery/support/discovery_fixtures.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "support/log_capture.hpp"

namespace pn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using discovery::AdvertReplayGuard;

// Members are built in declaration order, so the clock must stay above the transport that takes
// it, and the account above its two devices. Both devices share one account, which is why a
// receiver running as me accepts adverts from sibling.
struct Rig {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::TestAccount account;
  test::TestDevice me{account, "me"};
  test::TestDevice sibling{account, "sibling"};
  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>(clock);
  std::shared_ptr<test::RecordingListener> sink = std::make_shared<test::RecordingListener>();
  discovery::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  discovery::SharedReplayGuard guard = std::make_shared<Mutex<AdvertReplayGuard>>("advert replay guard lock");
  bool ended = false;

  // Polls until no handler is ready, since one handler may queue another. An io_context that has
  // run out of work stays stopped until restart, so without that call the next poll would return 0
  // and end the loop early.
  void settle() {
    for (;;) {
      ctx.restart();
      if (ctx.poll() == 0) return;
    }
  }
  // Settles after each step of at most 50 ms, so that a loop can wake and set its next wait in
  // time; one big jump would pass several deadlines at once. 120 ms becomes 50, 50 and 20.
  void run_for(std::chrono::milliseconds d) {
    for (auto left = d; left.count() > 0; left -= std::min(left, 50ms)) {
      clock->advance(std::min(left, 50ms));
      settle();
    }
  }
  void start_receiver() {
    asio::co_spawn(ctx, discovery::run_advert_receiver(test::context_for(account, me, clock), transport, stop, guard, sink),
                   [this](std::exception_ptr e) {
                     // An exception from the coroutine leaves through poll and settle and so
                     // reaches the test. ended stays false unless the loop returned normally.
                     if (e) std::rethrow_exception(e);
                     ended = true;
                   });
    settle();
  }
  // Signs with the device's own key. The caller picks the timestamp, so a test can make an advert
  // stale, early or repeated.
  std::string advert_of(const test::TestDevice& d, std::int64_t ts) {
    return *discovery::build_advert(account.id(), d.fingerprint, d.cert, d.key.seed, ts);
  }
};

TEST(AdvertFormat, WritesTheKeysInOrderAndReadsBothForms) {
  test::TestAccount a;
  test::TestDevice d{a};
  const auto text = *discovery::build_advert(a.id(), d.fingerprint, d.cert, d.key.seed, 1'750'000'000'123);
  EXPECT_TRUE(text.starts_with("{\"accountId\":\"" + a.id() + "\",\"cert\":\"")) << text;
  EXPECT_NE(text.find("\"nonceTs\":1750000000123,\"enrollPort\":53319,\"fingerprint\":\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"protocol\":\"https\"}"));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('='), std::string::npos);

  auto parsed = discovery::parse_advert(text);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->nonce_ts, 1'750'000'000'123);
  auto back = discovery::cert_envelope_decode(parsed->cert);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d.cert);

  // The array form gives the fields by position. Its null sits between enrollPort and fingerprint,
  // where the object form wrote nothing. A negative timestamp still parses, because
  // validate_advert is what judges freshness.
  const std::string arr = "[\"" + a.id() + "\",\"" + parsed->cert + "\",\"" + parsed->membership_sig +
                          "\",-5,53319,null,\"" + d.fingerprint + "\",\"https\"]";
  auto from_array = discovery::parse_advert(arr);
  ASSERT_TRUE(from_array) << from_array.error().display();
  EXPECT_EQ(from_array->nonce_ts, -5);

  struct Bad {
    std::string text;
    std::string starts;
  };
  const std::vector<Bad> bad = {
      {"{\"accountId\":\"a\"}", "parse_advert: missing field"},
      {text.substr(0, text.size() - 1) + ",\"accountId\":\"x\"}", "parse_advert: duplicate field `accountId`"},
      {text + "x", "parse_advert: "},
      {"[1,2]", "parse_advert: "},
  };
  for (const auto& b : bad) {
    auto r = discovery::parse_advert(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_TRUE(r.error().message().starts_with(b.starts)) << r.error().message();
  }
}

TEST(AdvertFormat, CertEnvelopeLengths) {
  struct Case {
    std::vector<std::uint8_t> raw;
    std::string error;
  };
  // An envelope is a 4-byte big-endian body length, the body and a 64-byte signature. With a
  // length of 3 that is 4 + 3 + 64 = 71 bytes.
  std::vector<std::uint8_t> ok(4 + 3 + 64, 0);
  ok[3] = 3;
  // One byte less than even an empty body needs: 4 + 0 + 64 = 68.
  std::vector<std::uint8_t> short_one(67, 0);
  std::vector<std::uint8_t> mismatch(4 + 5 + 64, 0);
  mismatch[3] = 3;
  EXPECT_TRUE(discovery::cert_envelope_decode(encoding::base64url_encode(ok)));
  EXPECT_EQ(discovery::cert_envelope_decode(encoding::base64url_encode(short_one)).error().message(),
            "advert cert too short");
  EXPECT_EQ(discovery::cert_envelope_decode(encoding::base64url_encode(mismatch)).error().message(),
            "advert cert length mismatch: expected 71 got 73");
  // 71 bytes are 2 over a multiple of 3, so this = is exactly the padding that ordinary base64
  // would add. It is refused all the same.
  EXPECT_TRUE(discovery::cert_envelope_decode(encoding::base64url_encode(ok) + "=")
                  .error()
                  .message()
                  .starts_with("advert cert base64 decode: "));
}

TEST(AdvertReceiver, ReportsNewAndMovedDevicesAndLosesSilentOnes) {
  Rig rig;
  rig.start_receiver();
  const auto now = rig.clock->unix_now_ms();
  rig.transport->deliver(rig.advert_of(rig.sibling, now), "10.0.0.2");
  rig.run_for(300ms);
  ASSERT_EQ(rig.sink->appeared.size(), 1u);
  const auto& a = rig.sink->appeared[0];
  EXPECT_EQ(a.device_id, rig.sibling.device_id());
  // Neither this port nor the next is in the advert text, which carries just enrollPort 53319. The
  // host is the address the datagram came from.
  EXPECT_EQ(a.control_addr.port(), 53318);
  EXPECT_EQ(a.discovery_addr.port(), 53317);
  EXPECT_EQ(a.control_addr.address().to_string(), "10.0.0.2");
  EXPECT_EQ(a.cert_body, rig.sibling.cert.body);
  EXPECT_EQ(a.cert_sig, std::vector<std::uint8_t>(rig.sibling.cert.sig.begin(), rig.sibling.cert.sig.end()));

  // Each delivery needs a new timestamp. A second advert with now would be dropped as a replay,
  // and the address comparison would go untested.
  rig.transport->deliver(rig.advert_of(rig.sibling, now + 1), "10.0.0.2");
  rig.run_for(300ms);
  EXPECT_EQ(rig.sink->appeared.size(), 1u);  // same address: no second report
  rig.transport->deliver(rig.advert_of(rig.sibling, now + 2), "10.0.0.3");
  rig.run_for(300ms);
  ASSERT_EQ(rig.sink->appeared.size(), 2u);
  EXPECT_EQ(rig.sink->appeared[1].control_addr.address().to_string(), "10.0.0.3");

  // The last advert was delivered 300 ms before this line, so the device has been silent for 29.3
  // s after this step and 30.8 s after the next. The loss must fall between the two.
  rig.run_for(29'000ms);
  EXPECT_TRUE(rig.sink->lost.empty());
  rig.run_for(1'500ms);
  EXPECT_EQ(rig.sink->lost, std::vector<std::string>{rig.sibling.device_id()});
  rig.stop->store(true);
  rig.run_for(300ms);
  EXPECT_TRUE(rig.ended);
}

TEST(AdvertReceiver, DropsEveryBadAdvertWithItsReason) {
  test::LogCapture logs;
  Rig rig;
  test::TestAccount other;
  test::TestDevice stranger{other, "stranger"};
  const auto now = rig.clock->unix_now_ms();
  const auto good = rig.advert_of(rig.sibling, now);
  // Starts from an advert that parses and swaps in a real signature, made by another key over
  // other bytes. The field keeps its valid shape, so the refusal has to come from verification and
  // not from parsing.
  auto forged = *discovery::parse_advert(good);
  forged.membership_sig = encoding::base64url_encode(crypto::ed25519_sign(stranger.key.seed, crypto::as_bytes("x")));

  struct Case {
    std::string name;
    std::string datagram;
    std::string error;
  };
  // The clock moves 300 ms per case while now stays put, and the margins allow for that. When the
  // future advert arrives 900 ms have passed, so it is still 59.1 s ahead, beyond the 30 s limit.
  const std::vector<Case> cases = {
      {"forged", record::write(forged), "membershipSig verification failed"},
      {"foreign account", *discovery::build_advert(other.id(), stranger.fingerprint, stranger.cert, stranger.key.seed, now),
       "cert aid does not match expected account pubkey"},
      {"stale", rig.advert_of(rig.sibling, now - 200'000), "outside replay window"},
      {"future", rig.advert_of(rig.sibling, now + 60'000), "outside replay window"},
      {"self", rig.advert_of(rig.me, now), "advert fingerprint equals our own (self-guard)"},
      {"broken", "{\"accountId\":", "parse_advert: "},
  };
  rig.start_receiver();
  // Each case has its own source address because drop lines are rate limited per source. With a
  // shared address the later cases would log nothing and the count below would fall short.
  int ip = 10;
  for (const auto& c : cases) {
    rig.transport->deliver(c.datagram, "10.0.0." + std::to_string(ip++));
    rig.run_for(300ms);
  }
  EXPECT_TRUE(rig.sink->appeared.empty());
  auto lines = logs.with_message("");
  std::vector<std::string> texts;
  for (const auto& e : logs.events())
    if (e.message.starts_with("dropped an inbound advert")) texts.push_back(e.message);
  ASSERT_EQ(texts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_NE(texts[i].find(cases[i].error), std::string::npos) << texts[i];
  EXPECT_NE(texts[1].find("cert aid " + other.id().substr(0, 8)), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("ours " + rig.account.id().substr(0, 8)), std::string::npos);

  // The multicast and unicast copies of one advert: accepted once, then a replay.
  const auto copy = rig.advert_of(rig.sibling, rig.clock->unix_now_ms());
  rig.transport->deliver(copy, "10.0.1.1");
  // The second source differs so that the address cannot matter: a replay is recognised by device
  // and timestamp alone.
  rig.transport->deliver(copy, "10.0.1.2");
  rig.run_for(600ms);
  ASSERT_EQ(rig.sink->appeared.size(), 1u);
  bool replay = false;
  for (const auto& e : logs.events())
    if (e.message.find("advert replay: (device_id,nonce_ts) already seen") != std::string::npos) replay = true;
  EXPECT_TRUE(replay);

  // A datagram of another kind is only counted.
  const auto before = obs::metrics::counter(metric::kDiscoveryForeignDatagrams)->value();
  rig.transport->deliver("{\"alias\":\"x\",\"version\":\"2.0\"}", "10.0.2.1");
  rig.run_for(300ms);
  // The counter is looked up by name and may already hold counts from other tests, so the check is
  // on the difference.
  EXPECT_EQ(obs::metrics::counter(metric::kDiscoveryForeignDatagrams)->value(), before + 1);
  rig.stop->store(true);
  rig.run_for(300ms);
}

TEST(AdvertValidation, TheFreshnessWindowIncludesItsEdges) {
  test::TestAccount a;
  test::TestDevice rx{a, "rx"}, tx{a, "tx"};
  // One guard serves the whole table. That works because the timestamps differ; a repeated pair of
  // device and timestamp would be refused whatever its age.
  Mutex<AdvertReplayGuard> guard{"advert replay guard lock"};
  const std::int64_t now = 1'750'000'000'000;
  struct Case {
    std::int64_t ts;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{now - 120'000, true},
                                         {now + 30'000, true},
                                         {now - 120'001, false},
                                         {now + 30'001, false}}) {
    auto adv = discovery::parse_advert(*discovery::build_advert(a.id(), tx.fingerprint, tx.cert, tx.key.seed, c.ts));
    ASSERT_TRUE(adv);
    auto r = discovery::validate_advert(*adv, a.account.public_key, rx.fingerprint, guard, now);
    EXPECT_EQ(r.has_value(), c.ok) << c.ts - now;
    if (r) {
      EXPECT_EQ(r->device_id, tx.device_id());
    } else {
      EXPECT_EQ(r.error().message(), fmt::format("advert nonceTs {} outside replay window [{}, {}]", c.ts,
                                                 now - 120'000, now + 30'000));
    }
  }
  // The guard keeps at most 255 entries after a prune, the oldest going first.
  for (int i = 0; i < 300; ++i) guard.lock()->seen.insert({"d", now - i});
  // The 300 entries lie within 299 ms of now, so none is old enough to expire, and it is the size
  // cap that removes them. At least 45 must go.
  guard.lock()->prune(now);
  EXPECT_EQ(guard.lock()->seen.size(), 255u);
  EXPECT_TRUE(guard.lock()->seen.contains({"d", now}));
  EXPECT_FALSE(guard.lock()->seen.contains({"d", now - 299}));
}

TEST(AdvertReceiver, DropLinesAreRateLimitedPerSource) {
  test::LogCapture logs;
  Rig rig;
  rig.start_receiver();
  for (int i = 0; i < 3; ++i) {
    rig.transport->deliver("{\"accountId\":1}", "10.0.0.9");
    rig.run_for(300ms);
  }
  auto count = [&] {
    int n = 0;
    for (const auto& e : logs.events()) n += e.message.starts_with("dropped an inbound advert");
    return n;
  };
  EXPECT_EQ(count(), 1);
  // Three drops within 900 ms gave one line. By the next delivery about 30.9 s have passed since
  // it, and the source may log again.
  rig.run_for(30'000ms);
  rig.transport->deliver("{\"accountId\":1}", "10.0.0.9");
  rig.run_for(300ms);
  EXPECT_EQ(count(), 2);
  rig.stop->store(true);
  rig.run_for(300ms);
}

// Returns a copy, so a later change to list cannot disturb targets the sender already fetched.
struct ListTargets final : discovery::UnicastTargetSource {
  std::vector<asio::ip::address> list;
  std::vector<asio::ip::address> targets() override { return list; }
};

TEST(AdvertSender, SendsEveryTwoSecondsAndMutesFailingTargets) {
  Rig rig;
  auto targets = std::make_shared<ListTargets>();
  const auto good = asio::ip::make_address("192.168.1.9");
  const auto bad = asio::ip::make_address("192.168.1.10");
  targets->list = {good, bad};
  rig.transport->failing_targets = {bad};
  asio::co_spawn(rig.ctx,
                 discovery::run_advert_sender(test::context_for(rig.account, rig.me, rig.clock), rig.transport,
                                              rig.stop, rig.sink, targets),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   rig.ended = true;
                 });
  // The first advert goes out at once. The next is due at 2,000 ms, so 1,950 ms must still show
  // one and the following 50 ms step makes two.
  rig.settle();
  EXPECT_EQ(rig.transport->multicast.size(), 1u);
  rig.run_for(1'950ms);
  EXPECT_EQ(rig.transport->multicast.size(), 1u);
  rig.run_for(50ms);
  EXPECT_EQ(rig.transport->multicast.size(), 2u);
  rig.run_for(8'000ms);  // cycles 3..6: the failing target is muted after its fifth failure
  EXPECT_EQ(rig.transport->multicast.size(), 6u);
  EXPECT_EQ(rig.transport->unicast.size(), 6u);  // only the good one

  // Each advert verifies as the receiver would check it.
  Mutex<AdvertReplayGuard> g{"advert replay guard lock"};
  // A third device of the account. Checking as me would trip the self-guard, since these adverts
  // carry that device's own fingerprint.
  test::TestDevice receiver{rig.account, "rx"};
  for (const auto& m : rig.transport->multicast) {
    auto a = discovery::parse_advert(m);
    ASSERT_TRUE(a);
    auto ok = discovery::validate_advert(*a, rig.account.account.public_key, receiver.fingerprint, g,
                                         rig.clock->unix_now_ms());
    EXPECT_TRUE(ok || ok.error().message().starts_with("advert replay")) << ok.error().message();
  }

  // A multicast failure with the unicast supplement carrying it counts as sent.
  rig.transport->multicast_failures = 1;
  rig.run_for(2'000ms);
  EXPECT_EQ(rig.transport->recreates, 0);
  rig.stop->store(true);
  rig.run_for(200ms);
  EXPECT_TRUE(rig.ended);
  // A requested stop is not reported to the listener, in contrast to the bind failure in the next
  // test.
  EXPECT_TRUE(rig.sink->stopped.empty());
}

TEST(AdvertSender, FaultsBackOffRecreateAndEndOnABindFailure) {
  test::LogCapture logs;
  Rig rig;
  // The null target source below means no unicast copy can make up for a failed multicast, so each
  // cycle is a fault.
  rig.transport->multicast_failures = 100;
  asio::co_spawn(rig.ctx,
                 discovery::run_advert_sender(test::context_for(rig.account, rig.me, rig.clock), rig.transport,
                                              rig.stop, rig.sink, nullptr),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   rig.ended = true;
                 });
  // The first attempt fails here at 0 ms, the next three at 200, 400 and 600 ms. The fifth comes
  // at 800 ms, and its 1 s back-off ends at 1,800 ms, when the transport is re-created.
  rig.settle();
  rig.run_for(800ms);  // four transient faults, 200 ms apart
  EXPECT_EQ(rig.transport->recreates, 0);
  int transient = 0;
  for (const auto& e : logs.events()) transient += e.message.starts_with("advert send failed (transient)");
  EXPECT_EQ(transient, 4);
  rig.run_for(1'000ms);  // the fifth backs off 1 s and re-creates
  EXPECT_EQ(rig.transport->recreates, 1);

  // The wording matters. This error and the interface error in the next test have the same kind,
  // yet this one ends the loop and the other is retried.
  rig.transport->recreate_error = PnError(ErrorKind::Transport, "bind udp 53317: Address already in use");
  rig.run_for(60'000ms);
  EXPECT_TRUE(rig.ended);
  ASSERT_EQ(rig.sink->stopped.size(), 1u);
  EXPECT_EQ(rig.sink->stopped[0].message(), "bind udp 53317: Address already in use");
  // The sender sets the shared flag itself, so a receiver holding the same flag would end too.
  EXPECT_TRUE(rig.stop->load());
}

TEST(AdvertSender, AStopDuringABackOffEndsQuietly) {
  Rig rig;
  rig.transport->multicast_failures = 100;
  rig.transport->recreate_error = PnError(ErrorKind::Transport, "set multicast send iface 10.0.0.1: No such device");
  asio::co_spawn(rig.ctx,
                 discovery::run_advert_sender(test::context_for(rig.account, rig.me, rig.clock), rig.transport,
                                              rig.stop, rig.sink, nullptr),
                 [&](std::exception_ptr) { rig.ended = true; });
  rig.settle();
  rig.run_for(10'000ms);  // degraded, still retrying
  EXPECT_FALSE(rig.ended);
  EXPECT_GE(rig.transport->recreates, 2);
  rig.stop->store(true);
  // 100 ms is far below the 1 s back-off seen above, so the wait itself has to notice the flag.
  rig.run_for(100ms);
  EXPECT_TRUE(rig.ended);
  EXPECT_TRUE(rig.sink->stopped.empty());
}

}  // namespace
}  // namespace pn
