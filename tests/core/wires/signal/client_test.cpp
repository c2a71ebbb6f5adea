#include "wires/signal/client.hpp"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/net_cost/registry.hpp"
#include "support/log_capture.hpp"
#include "core/wires/signal/signal_fixture.hpp"
#include "wires/signal/url.hpp"

namespace pn::signalling::test {
namespace {

using namespace std::chrono_literals;
using pn::test::LogCapture;
using pn::test::WsPeer;
using pn::test::WsScriptServer;

constexpr std::string_view kLost = "signal registration LOST — reconnecting with backoff; same-account presence pushes stop until it is back";
constexpr std::string_view kRetry = "signal re-registration FAILED — this device is not in the relay hub, so same-account presence pushes cannot reach it until it succeeds";
constexpr std::string_view kHalfOpen = "no WS traffic for two keepalive windows — treating the connection as half-open and reconnecting";

TEST(SignalUrl, SchemeAndLoopbackRule) {
  struct Case {
    std::string url;
    bool ok;
    std::string error_start;
  };
  const Case cases[] = {
      {"wss://signal.example.org/ws", true, ""},
      {"wss://", true, ""},
      {"ws://localhost:8080/ws?x=1", true, ""},
      {"ws://127.10.0.1/ws", true, ""},
      {"ws://[::1]:9000/ws", true, ""},
      {"ws://[0:0:0:0:0:0:0:1]/", true, ""},
      {"ws://user:pw@localhost:1/ws", true, ""},
      {"ws://localhost.example.org/ws", false, "signal: refusing plaintext ws:// to a non-loopback host; use wss:// ("},
      {"ws://10.0.0.1/ws", false, "signal: refusing plaintext ws://"},
      {"ws://127.0.0.1@evil.example/ws", false, "signal: refusing plaintext ws://"},
      {"WSS://signal.example.org", false, "signal: url scheme must be wss:// (ws:// only to loopback): WSS://"},
      {"http://127.0.0.1/", false, "signal: url scheme must be wss://"},
      {"wss:/signal.example.org", false, "signal: url scheme must be wss://"},
  };
  for (const auto& c : cases) {
    auto r = check_url(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
      EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
    }
  }
  auto t = parse_target("ws://[::1]:9000/ws?a=b#frag");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, 9000);
  EXPECT_EQ(t->target, "/ws?a=b");
  EXPECT_EQ(t->host_header(), "[::1]:9000");
  EXPECT_EQ(parse_target("wss://h")->port, 443);
  EXPECT_EQ(parse_target("wss://h")->target, "/");
}

using SignalClientTest = SignalTest;

TEST_F(SignalClientTest, RegistersWithTheFiveUpgradeHeadersAndAProofTheServerChecks) {
  std::promise<std::vector<std::pair<std::string, std::string>>> headers;
  std::promise<std::string> register_text;
  std::promise<bool> proof_ok;
  WsScriptServer server([&](WsPeer& peer) {
    headers.set_value(peer.headers());
    // The first message as it came over the wire.
    auto first = peer.read();
    register_text.set_value(first.value_or(""));
    peer.write(R"({"v":1,"t":"challenge","nonce":""})");
    auto proof = peer.read();
    auto pf = Frame::from_json(proof.value_or(""));
    bool ok = false;
    if (pf) {
      auto sig = encoding::base64_decode(pf->sig);
      crypto::Signature64 s{};
      if (sig && sig->size() == 64) {
        std::copy(sig->begin(), sig->end(), s.begin());
        // An empty nonce: the label alone is signed.
        ok = crypto::ed25519_verify(device_.keys.public_key, register_message({}), s) && pf->sig.size() == 88;
      }
    }
    proof_ok.set_value(ok);
    peer.write(R"({"v":1,"t":"registered","msg":"ignored"})");
    while (peer.read()) {
    }
  });
  auto client = start(server.url());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*client)->is_registered());

  std::set<std::string> names;
  std::string host;
  for (const auto& [k, v] : headers.get_future().get()) {
    names.insert(k);
    if (k == "Host") host = v;
  }
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(register_text.get_future().get(), R"({"v":1,"t":"register","device_id":")" + device_.id + "\"}");
  EXPECT_TRUE(proof_ok.get_future().get());
}

TEST_F(SignalClientTest, HandshakeFaultsFailTheStart) {
  struct Case {
    std::string name;
    std::function<void(WsPeer&)> script;
    ErrorKind kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"error instead of challenge",
       [](WsPeer& p) {
         p.read();
         p.write(R"({"v":1,"t":"error","code":"x"})");
       },
       ErrorKind::Protocol, "signal expected challenge, got error"},
      {"challenge of another version",
       [](WsPeer& p) {
         p.read();
         p.write(R"({"v":2,"t":"challenge"})");
       },
       ErrorKind::Protocol, "signal frame unsupported version v=2"},
      {"nonce without padding",
       [](WsPeer& p) {
         p.read();
         p.write(R"({"v":1,"t":"challenge","nonce":"AAE"})");
       },
       ErrorKind::Protocol, "signal challenge nonce not base64: "},
      {"nonce with trailing bits",
       [](WsPeer& p) {
         p.read();
         p.write(R"({"v":1,"t":"challenge","nonce":"AAF="})");
       },
       ErrorKind::Protocol, "signal challenge nonce not base64: "},
      {"proof refused",
       [](WsPeer& p) {
         p.read();
         p.write(R"({"v":1,"t":"challenge","nonce":"AAE="})");
         p.read();
         p.write(R"({"v":1,"t":"error","code":"bad_proof","msg":"signature does not verify"})");
       },
       ErrorKind::CertInvalid, "signal registration rejected: bad_proof signature does not verify"},
      {"closed during the handshake",
       [](WsPeer& p) {
         p.read();
         // Beast aborts a write still completing when its read sees the
         // close first; give the client's write time to finish.
         std::this_thread::sleep_for(100ms);
         p.drop();
       },
       ErrorKind::Transport, "signal stream closed during handshake"},
  };
  for (const auto& c : cases) {
    WsScriptServer server(c.script);
    auto r = start(server.url());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.name << ": " << r.error().message();
  }
}

TEST_F(SignalClientTest, APingDuringTheHandshakeIsAnsweredAndTheHandshakeGoesOn) {
  std::promise<std::optional<std::string>> pong;
  WsScriptServer server([&](WsPeer& p) {
    p.read();
    p.ping("hb-7");
    p.write(R"({"v":1,"t":"challenge","nonce":"AAE="})");
    p.read();  // the pong arrives while this read runs, before the proof
    pong.set_value(p.last_pong());
    p.write(R"({"v":1,"t":"registered"})");
    while (p.read()) {
    }
  });
  auto client = start(server.url());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(pong.get_future().get(), std::optional<std::string>("hb-7"));
}

TEST_F(SignalClientTest, FirstAttemptFailuresStartNothing) {
  WsScriptServer refused([](WsPeer&) {});
  const std::string url = refused.url();
  refused.close_listener();
  auto r = start(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
  EXPECT_TRUE(r.error().message().starts_with("signal connect " + url + ": tcp connect: ")) << r.error().message();

  auto plain = start("ws://192.0.2.1/ws");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), ErrorKind::Protocol);
}

TEST_F(SignalClientTest, NoRegistrationWithinTenSecondsOnTheClock) {
  std::atomic<bool> got_register{false};
  WsScriptServer server([&](WsPeer& p) {
    if (p.read()) got_register = true;
    p.read();  // never answers
  });
  auto pending = std::async(std::launch::async, [&] { return start(server.url()); });
  ASSERT_TRUE(eventually([&] { return got_register.load(); }));
  ASSERT_TRUE(settled(*clock_, 1));
  clock_->advance(9'999ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock_->advance(1ms);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal connect " + server.url() + ": no registration within 10s");
}

// After a lost connection every attempt fails: the jittered sleeps and the
// logged back-off follow the doubling up to 30 s.
TEST_F(SignalClientTest, ReconnectBackoffIsJitteredOnTheClock) {
  struct Case {
    std::uint32_t random;
    std::vector<std::int64_t> sleeps_ms;
  };
  const Case cases[] = {
      {0, {250, 500, 1000, 2000, 4000, 8000, 15000, 15000}},
      {0xffffffffu, {499, 999, 1999, 3999, 7999, 15999, 29999, 29999}},
  };
  for (const auto& c : cases) {
    random_.value_ = c.random;
    LogCapture logs;
    std::atomic<bool> drop{false};
    WsScriptServer server([&](WsPeer& p) {
      if (!serve_registration(p, device_)) return;
      while (!drop) std::this_thread::sleep_for(1ms);
      p.drop();
    });
    auto client = start(server.url());
    ASSERT_TRUE(client) << client.error().message();
    server.close_listener();
    drop = true;
    ASSERT_TRUE(eventually([&] { return !logs.with_message(kLost).empty(); }));
    const std::vector<std::string> retry_in = {"1", "2", "4", "8", "16", "30", "30", "30"};
    for (std::size_t i = 0; i < c.sleeps_ms.size(); ++i) {
      ASSERT_TRUE(settled(*clock_, 1)) << i;
      clock_->advance(std::chrono::milliseconds(c.sleeps_ms[i] - 1));
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(logs.with_message(kRetry).size(), i) << "attempt " << i << " came early";
      clock_->advance(1ms);
      ASSERT_TRUE(eventually([&] { return logs.with_message(kRetry).size() == i + 1; })) << i;
      EXPECT_EQ(logs.with_message(kRetry)[i].field("retry_in_secs"), retry_in[i]);
    }
    (*client)->stop();
  }
}

class OfflineProvider final : public platform::net_cost::NetworkCostProvider {
 public:
  std::uint8_t reading() override { return offline ? 3 : 1; }
  std::atomic<bool> offline{true};
};

TEST_F(SignalClientTest, OfflineWaitsForTheOnlineEdgeNotTheClock) {
  LogCapture logs;
  std::atomic<bool> drop{false};
  WsScriptServer server([&](WsPeer& p) {
    if (!serve_registration(p, device_)) return;
    while (!drop) std::this_thread::sleep_for(1ms);
    p.drop();
  });
  auto client = start(server.url());
  ASSERT_TRUE(client);
  server.close_listener();
  auto provider = std::make_shared<OfflineProvider>();
  platform::net_cost::set_provider(provider);
  drop = true;
  ASSERT_TRUE(eventually([&] { return !logs.with_message(kLost).empty(); }));
  std::this_thread::sleep_for(20ms);
  clock_->advance(120s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logs.with_message(kRetry).empty());
  provider->offline = false;
  (void)platform::net_cost::current_cost();  // the platform's reading of the edge
  ASSERT_TRUE(eventually([&] { return logs.with_message(kRetry).size() == 1; }));
  EXPECT_EQ(logs.with_message(kRetry)[0].field("retry_in_secs"), "1");
  platform::net_cost::set_provider(nullptr);
  (void)platform::net_cost::current_cost();
}

TEST_F(SignalClientTest, KeepalivePingThenHalfOpenAtFiftySeconds) {
  LogCapture logs;
  WsScriptServer silent([&](WsPeer& p) { serve_registration(p, device_); });
  auto client = start(silent.url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(settled(*clock_, 1));
  clock_->advance(25s);  // one empty ping goes out
  ASSERT_TRUE(settled(*clock_, 1));
  clock_->advance(24'999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*client)->is_registered());
  EXPECT_TRUE(logs.with_message(kHalfOpen).empty());
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return !logs.with_message(kHalfOpen).empty(); }));
  EXPECT_TRUE(eventually([&] { return !(*client)->is_registered(); }));
}

TEST_F(SignalClientTest, APongKeepsTheConnection) {
  LogCapture logs;
  std::atomic<std::size_t> pings{0};
  WsScriptServer answering([&](WsPeer& p) {
    if (!serve_registration(p, device_)) return;
    while (p.read()) {
    }
  });
  auto client = start(answering.url());
  ASSERT_TRUE(client);
  for (int window = 0; window < 4; ++window) {
    ASSERT_TRUE(settled(*clock_, 1));
    clock_->advance(25s);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*client)->is_registered());
  EXPECT_TRUE(logs.with_message(kHalfOpen).empty());
  (void)pings;
}

TEST_F(SignalClientTest, PushesLatchNoticesCoalesceAndSubscriptionFollows) {
  LogCapture logs;
  std::promise<void> installed;
  auto installed_f = installed.get_future().share();
  std::promise<void> go;
  auto go_f = go.get_future().share();
  std::promise<std::string> sub;
  WsScriptServer server([&](WsPeer& p) {
    if (!serve_registration(p, device_)) return;
    go_f.wait();
    p.write(R"({"v":1,"t":"device_presence","online_devices":["a"]})");
    p.write(R"({"v":1,"t":"device_presence","online_devices":["b"]})");
    p.write(R"({"v":1,"t":"friend_request","from_account":"f1"})");
    p.write(R"({"v":2,"t":"friend_request","from_account":"f2"})");
    p.write(R"({"v":1,"t":"offer_notify"})");
    p.write(R"({"v":1,"t":"mailbox_notify"})");
    p.write(R"({"v":1,"t":"error","code":"sentinel","corr":")" + std::string(100, 'c') + "\"}");
    installed_f.wait();
    sub.set_value(p.read().value_or(""));
    p.write(R"({"v":1,"t":"friend_presence","account":"acc","online":true})");
    while (p.read()) {
    }
  });
  auto client = start(server.url());
  ASSERT_TRUE(client);
  auto notify = std::make_shared<OfferNotify>();
  (*client)->set_offer_notify(notify);
  go.set_value();
  ASSERT_TRUE(eventually([&] { return !logs.with_message("signal server reported an error frame").empty(); }));
  const auto err = logs.with_message("signal server reported an error frame")[0];
  EXPECT_EQ(err.field("corr"), std::string(64, 'c'));
  EXPECT_TRUE(notify->try_take());
  EXPECT_FALSE(notify->try_take());

  auto queue = std::make_shared<PushQueue>();
  (*client)->set_friend_listener({"acc"}, queue);
  installed.set_value();
  EXPECT_EQ(sub.get_future().get(), R"({"v":1,"t":"friend_presence_sub","accounts":["acc"]})");
  auto first = runtime_->block_on(queue->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->t, "device_presence");
  EXPECT_EQ(first->online_devices, std::optional<std::vector<std::string>>(std::vector<std::string>{"b"}));
  auto second = runtime_->block_on(queue->recv());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->t, "friend_presence");
  EXPECT_EQ(second->account, "acc");
  EXPECT_TRUE(second->online);
  EXPECT_EQ(queue->size(), 0u);
}

constexpr std::string_view kDropped = "deliver frame dropped: no recv subscription for sender device id";
constexpr std::string_view kErrorFrame = "signal server reported an error frame";

// The count lines of a warning, in order.
std::vector<std::uint64_t> folded(const LogCapture& logs, std::string_view kind) {
  std::vector<std::uint64_t> out;
  for (const auto& e : logs.events())
    if (e.message.starts_with("a repeated warning was folded into this line") && e.field("kind") == kind)
      out.push_back(std::stoull(e.field("repeats").value_or("0")));
  return out;
}

std::size_t warnings(const LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.level == log::Level::Warn && e.target == kLogTarget;
  return n;
}

TEST_F(SignalClientTest, AFloodOfFramesIsAFewLinesWithTheirCount) {
  LogCapture logs;
  const std::string stranger(64, '5');
  std::vector<std::promise<void>> steps(4);
  std::vector<std::shared_future<void>> step;
  for (auto& p : steps) step.push_back(p.get_future().share());
  WsScriptServer server([&](WsPeer& p) {
    if (!serve_registration(p, device_)) return;
    const std::string deliver = R"({"v":1,"t":"deliver","from":")" + stranger + R"(","payload":"AGhp"})";
    // An offer notice after each burst says the reader has come that far.
    const int bursts[] = {400, 300, 300};
    for (int b = 0; b < 3; ++b) {
      step[b].wait();
      for (int i = 0; i < bursts[b]; ++i) p.write(deliver);
      if (b < 2) p.write(R"({"v":1,"t":"offer_notify"})");
    }
    for (int i = 0; i < 1'000; ++i) p.write(R"({"v":1,"t":"error","code":"slow_consumer","corr":"c"})");
    // A fresh sender id each time: past a few lines they fold together.
    for (int i = 0; i < 200; ++i)
      p.write(R"({"v":1,"t":"deliver","from":")" + fmt::format("{:064x}", i) + R"(","payload":"AGhp"})");
    p.write(R"({"v":1,"t":"offer_notify"})");
    step[3].wait();
    while (p.read()) {
    }
  });
  auto client = start(server.url());
  ASSERT_TRUE(client);
  auto notify = std::make_shared<OfferNotify>();
  (*client)->set_offer_notify(notify);
  auto burst_read = [&] {
    for (int i = 0; i < 6; ++i)
      if (eventually([&] { return notify->try_take(); })) return true;
    return false;
  };
  steps[0].set_value();
  ASSERT_TRUE(burst_read());
  EXPECT_EQ(logs.with_message(kDropped).size(), 1u);
  // Within the interval the repeats are only counted; once it passed, the
  // next repeat brings the count out.
  clock_->advance(3s);
  steps[1].set_value();
  ASSERT_TRUE(burst_read());
  EXPECT_TRUE(folded(logs, kDropped).empty());
  clock_->advance(3s);
  steps[2].set_value();
  ASSERT_TRUE(burst_read());
  EXPECT_EQ(folded(logs, kDropped), (std::vector<std::uint64_t>{700, 299}));
  EXPECT_EQ(logs.with_message(kErrorFrame).size(), 1u);
  EXPECT_EQ(folded(logs, kErrorFrame), (std::vector<std::uint64_t>{999}));
  EXPECT_EQ(logs.with_message(kDropped).size(), 1u + log::RepeatedWarnings::kFullLinesPerInterval);
  // The fresh senders past the budget are counted as one; an idle reader
  // logs the count at its keepalive wake.
  ASSERT_TRUE(settled(*clock_, 1));
  clock_->advance(kKeepaliveWindow);
  ASSERT_TRUE(eventually([&] { return folded(logs, kDropped).size() == 3; }));
  EXPECT_EQ(folded(logs, kDropped).back(), 200u - log::RepeatedWarnings::kFullLinesPerInterval);
  // 2,200 frames, 14 lines.
  EXPECT_LT(warnings(logs), 20u);
  steps[3].set_value();
}

TEST_F(SignalClientTest, StoppingARegisteredClientLogsNoLoss) {
  LogCapture logs;
  WsScriptServer server([&](WsPeer& p) {
    if (!serve_registration(p, device_)) return;
    while (p.read()) {
    }
  });
  auto client = start(server.url());
  ASSERT_TRUE(client);
  (*client)->stop();
  ASSERT_TRUE(eventually([&] { return server.finished() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logs.with_message(kLost).empty());
  EXPECT_FALSE((*client)->is_registered());
}

}  // namespace
}  // namespace pn::signalling::test
