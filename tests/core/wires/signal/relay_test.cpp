#include "wires/signal/relay.hpp"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "core/wires/signal/signal_fixture.hpp"
#include "support/log_capture.hpp"

namespace pn::signalling::test {
namespace {

using namespace std::chrono_literals;
using pn::test::LogCapture;
using pn::test::WsPeer;
using pn::test::WsScriptServer;

// A seal-salt message whose text is exactly `size` bytes.
ControlMessage message_of_size(std::size_t size, char fill = 'a') {
  const std::size_t base = ControlMessage(control::SealSaltAdv{}).to_json()->size();
  return ControlMessage(control::SealSaltAdv{std::string(size - base, fill), std::nullopt, std::nullopt});
}

std::vector<std::uint8_t> chunk(std::uint8_t flag, std::string_view text) {
  std::vector<std::uint8_t> c{flag};
  c.insert(c.end(), text.begin(), text.end());
  return c;
}

class RelayTest : public SignalTest {
 protected:
  std::shared_ptr<Client> client() {
    auto c = start(echo.server.url());
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  Status send(ServerSignalTransport& t, const ControlMessage& m) { return runtime_->block_on(t.send(m)); }
  Result<ControlMessage> recv(ServerSignalTransport& t) { return runtime_->block_on(t.recv()); }
  Status raw(const std::shared_ptr<Client>& c, const std::string& peer, std::vector<std::uint8_t> bytes) {
    return runtime_->block_on(c->send_relay_chunk(peer, std::move(bytes)));
  }

  EchoRelay echo{device_};
};

TEST_F(RelayTest, MessagesGoOutInChunksAndComeBackWhole) {
  struct Case {
    std::size_t text;
    std::vector<std::size_t> chunk_sizes;  // with the flag byte
    std::vector<std::uint8_t> flags;
  };
  const Case cases[] = {
      {48'000, {48'001}, {0}},
      {48'001, {48'001, 2}, {1, 0}},
      {100'000, {48'001, 48'001, 4'001}, {1, 1, 0}},
  };
  auto c = client();
  for (const auto& k : cases) {
    const std::string peer = "peer-" + std::to_string(k.text);
    auto t = ServerSignalTransport::open(c, peer);
    const auto m = message_of_size(k.text);
    ASSERT_EQ(m.to_json()->size(), k.text);
    ASSERT_TRUE(send(*t, m));
    auto got = recv(*t);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, m);
    const auto chunks = echo.chunks_to(peer);
    ASSERT_EQ(chunks.size(), k.chunk_sizes.size()) << k.text;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), k.chunk_sizes[i]) << k.text << " chunk " << i;
      EXPECT_EQ(chunks[i][0], k.flags[i]) << k.text << " chunk " << i;
    }
  }
}

TEST_F(RelayTest, SendFrameCapAndReassemblyCap) {
  auto c = client();
  // `{"v":1,"t":"send","to":"p","payload":"` + 65,496 base64 characters + `"}`.
  EXPECT_TRUE(raw(c, "p", std::vector<std::uint8_t>(49'122, 1)));
  auto over = raw(c, "pq", std::vector<std::uint8_t>(49'122, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(over.error().message(), "signal frame 65537 exceeds 65536 byte cap");

  struct Case {
    std::size_t text;
    bool accepted;
  };
  for (const Case k : {Case{262'144, true}, Case{262'145, false}}) {
    auto t = ServerSignalTransport::open(c, "big");
    const std::string text = *message_of_size(k.accepted ? k.text : 262'144).to_json() + (k.accepted ? "" : " ");
    ASSERT_EQ(text.size(), k.text);
    for (std::size_t at = 0; at < text.size(); at += 48'000) {
      const std::size_t n = std::min<std::size_t>(48'000, text.size() - at);
      ASSERT_TRUE(raw(c, "big", chunk(at + n < text.size() ? 1 : 0, std::string_view(text).substr(at, n))));
    }
    const auto small = message_of_size(200, 'z');
    ASSERT_TRUE(send(*t, small));
    auto got = recv(*t);
    if (k.accepted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->to_json()->size(), 262'144u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "signal control message exceeds max size: 262145 > 262144");
    }
    // The next message starts a fresh buffer.
    auto next = recv(*t);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, small);
  }
}

TEST_F(RelayTest, ZeroByteAndUnknownKindsAreSkippedAndStrangersDropped) {
  LogCapture logs;
  auto c = client();
  auto t = ServerSignalTransport::open(c, "peer");
  ASSERT_TRUE(raw(c, "peer", {}));
  ASSERT_TRUE(raw(c, "peer", chunk(0, R"({"type":"from-the-future","x":1})")));
  const auto m = message_of_size(300);
  ASSERT_TRUE(send(*t, m));
  auto got = recv(*t);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, m);
  EXPECT_FALSE(logs.with_message(control::kSkippedUnknownKind).empty());

  ASSERT_TRUE(raw(c, "0123456789abcdef", chunk(0, "{}")));
  ASSERT_TRUE(eventually([&] {
    return !logs.with_message("deliver frame dropped: no recv subscription for sender device id").empty();
  }));
  const auto drop = logs.with_message("deliver frame dropped: no recv subscription for sender device id")[0];
  EXPECT_EQ(drop.field("from"), "01234567");
  EXPECT_EQ(drop.field("active_subs"), "1");
}


// What the owner hears of senders nobody listens to.
struct StrangerNotes final : RelayStrangers {
  void unknown_sender(const std::string& device_id) override {
    std::lock_guard lock(mutex);
    seen.push_back(device_id);
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// A sender nobody listens to yet: the owner hears of it once, its chunks
// are held, and the listener opened for it within the hold reads them
// first and whole; the hold is bounded in senders, in chunks (whole
// messages only) and in time.
TEST_F(RelayTest, AStrangersChunksWaitForTheListenerOpenedForIt) {
  LogCapture logs;
  auto c = client();
  auto notes = std::make_shared<StrangerNotes>();
  c->set_relay_strangers(notes);
  const auto big = message_of_size(100'000, '1');
  const auto small = message_of_size(300, '2');
  for (const auto& m : {big, small})
    for (std::size_t at = 0, n = m.to_json()->size(); at < n; at += 48'000) {
      const std::string text = *m.to_json();
      ASSERT_TRUE(raw(c, "stranger", chunk(at + 48'000 < n ? 1 : 0, std::string_view(text).substr(at, 48'000))));
    }
  ASSERT_TRUE(eventually([&] { return !notes->copy().empty(); }));
  auto t = ServerSignalTransport::open(c, "stranger");
  auto first = recv(*t);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, big);
  auto second = recv(*t);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, small);
  EXPECT_EQ(notes->copy(), std::vector<std::string>{"stranger"});
  EXPECT_TRUE(logs.with_message("deliver frame dropped: no recv subscription for sender device id").empty());

  // Past 32 chunks the message being held goes; the ones before it stay.
  ASSERT_TRUE(raw(c, "long", chunk(0, *small.to_json())));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(raw(c, "long", chunk(1, "x")));
  // The reader takes frames in order: once it told of the marker, every
  // chunk before it was seen.
  ASSERT_TRUE(raw(c, "marker", chunk(0, "{}")));
  ASSERT_TRUE(eventually([&] { return notes->copy().size() == 3; }));
  auto held = ServerSignalTransport::open(c, "long");
  ASSERT_TRUE(raw(c, "long", chunk(0, *small.to_json())));
  auto whole = recv(*held);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, small);
  auto after = recv(*held);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, small);

  // Eight senders are held at most ("marker" and six more); the next is
  // dropped with the warning, and a hold lapses after 30 s.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(raw(c, "s" + std::to_string(i), chunk(0, "{}")));
  const auto dropped_from = [&](const std::string& who) {
    for (const auto& line : logs.with_message("deliver frame dropped: no recv subscription for sender device id"))
      if (line.field("from") == who) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return dropped_from("s7"); }));
  EXPECT_FALSE(dropped_from("s6"));
  EXPECT_EQ(c->held_strangers(), 8u);
  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(c->held_strangers(), 0u);
}

TEST_F(RelayTest, NewestTransportReceivesAndPeerOfflineFailsOnlyIt) {
  auto c = client();
  auto older = ServerSignalTransport::open(c, "peer");
  auto newer = ServerSignalTransport::open(c, "peer");
  const auto m1 = message_of_size(100, '1');
  ASSERT_TRUE(send(*older, m1));
  auto got = recv(*newer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, m1);
  newer.reset();
  const auto m2 = message_of_size(100, '2');
  ASSERT_TRUE(send(*older, m2));
  got = recv(*older);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, m2);

  auto off_old = ServerSignalTransport::open(c, "off-peer");
  auto off_new = ServerSignalTransport::open(c, "off-peer");
  ASSERT_TRUE(send(*off_new, m1));
  auto failed = recv(*off_new);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(failed.error().message(), "signal: peer offline");

  off_new.reset();
  older.reset();
  off_old.reset();
  EXPECT_EQ(c->relay_peer_count(), 0u);
}

// Two messages to one peer at once, from two transports: the per-peer send
// lock keeps each message's chunks together on the wire.
TEST_F(RelayTest, TwoMessagesAtOnceNeverInterleave) {
  auto c = client();
  auto a = ServerSignalTransport::open(c, "peer");
  auto b = ServerSignalTransport::open(c, "peer");
  const auto ma = message_of_size(100'000, 'a');
  const auto mb = message_of_size(100'000, 'b');
  auto sa = runtime_->spawn(a->send(ma));
  auto sb = runtime_->spawn(b->send(mb));
  const auto ra = runtime_->block_on(sa.join());
  const auto rb = runtime_->block_on(sb.join());
  ASSERT_TRUE(ra && *ra);
  ASSERT_TRUE(rb && *rb);
  auto first = recv(*b);
  auto second = recv(*b);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first == ma && *second == mb) || (*first == mb && *second == ma));
  const auto chunks = echo.chunks_to("peer");
  ASSERT_EQ(chunks.size(), 6u);
  std::string order;
  for (const auto& ch : chunks) order += std::count(ch.begin(), ch.end(), 'a') > std::count(ch.begin(), ch.end(), 'b') ? 'a' : 'b';
  EXPECT_TRUE(order == "aaabbb" || order == "bbbaaa") << order;
}

// A peer that floods a transport nobody reads: past 1 MiB the message is
// dropped and the next receive says so; the next message reads whole.
TEST_F(RelayTest, AnOverflowingQueueFailsTheNextReceiveNotAMessage) {
  LogCapture logs;
  auto c = client();
  auto t = ServerSignalTransport::open(c, "peer");
  const std::string piece(48'000, 'x');
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(raw(c, "peer", chunk(1, piece)));
  ASSERT_TRUE(raw(c, "peer", chunk(0, "x")));
  ASSERT_TRUE(eventually([&] { return !logs.with_message("relay chunk dropped: the transport's queue is full — its next receive fails").empty(); }));
  const auto m = message_of_size(500);
  ASSERT_TRUE(send(*t, m));
  auto failed = recv(*t);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Protocol);
  auto got = recv(*t);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, m);
}

TEST_F(RelayTest, BetweenConnectionsASendFailsAtOnce) {
  LogCapture logs;
  std::atomic<bool> drop{false};
  WsScriptServer dropping([&](WsPeer& p) {
    if (!serve_registration(p, device_)) return;
    while (!drop) std::this_thread::sleep_for(1ms);
    p.drop();
  });
  auto c = start(dropping.url());
  ASSERT_TRUE(c);
  dropping.close_listener();
  auto t = ServerSignalTransport::open(*c, "peer");
  drop = true;
  ASSERT_TRUE(eventually([&] { return !(*c)->is_registered(); }));
  auto r = send(*t, message_of_size(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: not connected");
}

}  // namespace
}  // namespace pn::signalling::test
