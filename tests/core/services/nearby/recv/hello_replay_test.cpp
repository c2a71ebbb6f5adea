// The hello replay cache as the control port meets it: session-hellos over
// loopback sockets through the accept loop and admission, checked by the
// certless-hello checks against a paired record.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <functional>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "services/nearby/recv/certless_hello.hpp"
#include "services/sessions/receiver/accept.hpp"
#include "../../sessions/receiver/loop_driver.hpp"

namespace pn::nearby::recv_session {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

crypto::SecretKey32 seed_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return crypto::SecretKey32(a);
}

class PairedHost final : public CertlessHost {
 public:
  std::vector<CertlessRecord> record_table() override { return records; }
  bool has_quick_share(const std::string&) override { return false; }
  std::optional<ControlTransportHandle> seal_for_peer(const std::string&, std::optional<std::array<std::uint8_t, 16>>,
                                                      std::optional<::pn::sessions::SaltMac>,
                                                      ControlTransportHandle) override {
    return std::nullopt;
  }
  std::vector<CertlessRecord> records;
};

class Cards final : public IncomingNearbyListener {
 public:
  void on_incoming_session(IncomingNearbySession s, std::vector<FileMeta>, CommittedOffsets) override {
    seen.push_back(s.session_id);
  }
  void on_quick_share_incoming(IncomingNearbySession, std::vector<FileMeta>) override {}
  std::vector<std::string> seen;
};

struct ReplayRig {
  boost::asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'765'000'000'000);
  std::shared_ptr<sessions::NearbyReceiver> rx = std::make_shared<sessions::NearbyReceiver>();
  std::shared_ptr<PairedHost> host = std::make_shared<PairedHost>();
  std::shared_ptr<Cards> cards = std::make_shared<Cards>();
  crypto::X25519KeyPair eph = crypto::x25519_from_secret(seed_of(3));
  std::array<std::uint8_t, 32> peer_fp{};
  sessions::accept::AcceptShared shared;
  tcp::endpoint addr;

  explicit ReplayRig(std::size_t per_source = sessions::accept::kMaxSessionsPerSource) {
    shared.max_per_source = per_source;
    rx->clock = clock;
    rx->hello_replay = std::make_shared<sessions::ReplayCache>(clock);
    rx->completed = std::make_shared<sessions::ReplayCache>(clock);
    rx->consents = std::make_shared<sessions::ConsentRegistry>();
    rx->table = std::make_shared<sm::PeerTransferTable>(clock);
    rx->incoming_listener = cards;
    peer_fp.fill(0xfe);
    CertlessRecord r;
    r.peer_key = crypto::ed25519_from_seed(seed_of(9)).public_key;
    r.session_eph = eph.public_key;
    r.tls_fp = peer_fp;
    r.display_name = "Phone";
    r.secret = seed_of(1);
    host->records.push_back(std::move(r));
    auto context = std::make_shared<sessions::AcceptContext>();
    context->device_signing_key = seed_of(5);
    context->tls_fingerprint = std::string(64, 'c');
    context->nearby = sessions::NearbyPart{};
    context->nearby->certless = std::make_shared<CertlessHelloChecks>(rx, host);
    shared.context = context;
    shared.receiver = rx;
    shared.health = std::make_shared<ListenerHealth>();
    shared.stop = std::make_shared<std::atomic<bool>>(false);
    shared.clock = clock;
    transports::lan::ControlNet net;
    auto listener = *net.bind_listener(ctx.get_executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    addr = *listener->local_addr();
    shared.health->set_addr(addr);
    boost::asio::co_spawn(ctx, sessions::accept::run_accept_loop(shared, listener), boost::asio::detached);
  }
  ~ReplayRig() {
    shared.stop->store(true);
    test::drive_until(ctx, *clock, [] { return false; }, 50ms, 10);
  }
  std::string hello(const std::array<std::uint8_t, 16>& sid, bool genuine) {
    const std::uint8_t signer = genuine ? 9 : 8;
    const auto sig = crypto::ed25519_sign(seed_of(signer), session_kex::bind_transcript(sid, eph.public_key, peer_fp));
    return fmt::format(R"({{"type":"session-hello","sessionId":"{}","deviceCert":"","ephPub":"{}","tlsCertFp":"{}","ephSig":"{}"}})",
                       encoding::to_hex(sid), encoding::base64url_encode(eph.public_key), encoding::to_hex(peer_fp),
                       encoding::base64url_encode(sig)) +
           "\n";
  }
  // Sends one line on a fresh connection and lets the receiver take it;
  // the connection is returned (a card may wait on it).
  std::unique_ptr<tcp::socket> send(const std::string& line, bool drive = true, const char* from = "127.0.0.1") {
    auto c = std::make_unique<tcp::socket>(ctx);
    c->open(tcp::v4());
    c->bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
    c->connect(addr);
    boost::asio::write(*c, boost::asio::buffer(line));
    if (drive) test::drive_until(ctx, *clock, [] { return false; }, 1ms, 4);
    return c;
  }
  std::size_t cards_for(const std::array<std::uint8_t, 16>& sid) const {
    return static_cast<std::size_t>(std::count(cards->seen.begin(), cards->seen.end(), encoding::to_hex(sid)));
  }
};

std::array<std::uint8_t, 16> id_of(std::uint32_t n) {
  std::array<std::uint8_t, 16> a{};
  a[0] = 0x5e;
  for (int i = 0; i < 4; ++i) a[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return a;
}

TEST(HelloReplay, AForgedHelloBurnsNoIdAndStrangersPushNoGenuineIdOut) {
  ReplayRig rig;
  const auto sid = id_of(0xffffffff);
  // A hello with a bad signature first: refused, and its id stays free.
  rig.send(rig.hello(sid, false));
  EXPECT_EQ(rig.cards_for(sid), 0u);
  auto genuine = rig.send(rig.hello(sid, true));
  ASSERT_EQ(rig.cards_for(sid), 1u);

  // More refused strangers than the cache holds, then the genuine hello's replay.
  // Eight at a time, the share of slots one source may hold.
  for (std::uint32_t i = 0; i < sessions::kReplayCapacity + 8; i += 8) {
    std::vector<std::unique_ptr<tcp::socket>> batch;
    for (std::uint32_t j = i; j < i + 8; ++j) batch.push_back(rig.send(rig.hello(id_of(j), false), false));
    test::drive_until(rig.ctx, *rig.clock, [] { return false; }, 1ms, 6);
  }
  EXPECT_EQ(rig.rx->hello_replay->size(), 1u);
  rig.clock->advance(22s);
  auto replay = rig.send(rig.hello(sid, true));
  EXPECT_EQ(rig.cards_for(sid), 1u);
  EXPECT_EQ(rig.cards->seen.size(), 1u);
}

// What a connection got back before the receiver closed it (within the
// few steps driven), or "open" while it stays open.
std::string answer_of(ReplayRig& rig, tcp::socket& c) {
  std::string got;
  bool closed = false;
  std::array<char, 1024> buf{};
  std::function<void(boost::system::error_code, std::size_t)> read = [&](boost::system::error_code ec, std::size_t n) {
    got.append(buf.data(), n);
    if (ec) {
      closed = true;
      return;
    }
    c.async_read_some(boost::asio::buffer(buf), read);
  };
  c.async_read_some(boost::asio::buffer(buf), read);
  test::drive_until(rig.ctx, *rig.clock, [&] { return closed; }, 1ms, 200);
  if (!closed) {
    boost::system::error_code ec;
    c.cancel(ec);
    rig.ctx.restart();
    rig.ctx.poll();
    return "open";
  }
  return got;
}

// One host holding all the cards its share allows: its next session, from
// any of its addresses, is told "too-many-sessions" (a hello or a candidate
// exchange alike), and another host's is still asked.
TEST(SessionCap, OneHostHoldsItsShareAndTheNextHearsWhy) {
  ReplayRig rig(2);
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (std::uint32_t i = 0; i < 2; ++i) held.push_back(rig.send(rig.hello(id_of(i), true)));
  EXPECT_EQ(rig.cards->seen.size(), 2u);
  auto refused = rig.send(rig.hello(id_of(7), true));
  const std::string answer = answer_of(rig, *refused);
  EXPECT_NE(answer.find(R"("type":"session-ack")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("reason":"too-many-sessions")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(encoding::to_hex(id_of(7))), std::string::npos) << answer;
  auto exchange = rig.send(fmt::format(R"({{"type":"candidates","sessionId":"{}","candidates":[]}})", encoding::to_hex(id_of(8))) +
                           "\n");
  const std::string why = answer_of(rig, *exchange);
  EXPECT_NE(why.find(R"("reason":"too-many-sessions")"), std::string::npos) << why;
  EXPECT_NE(why.find(encoding::to_hex(id_of(8))), std::string::npos) << why;
  EXPECT_EQ(rig.cards->seen.size(), 2u);
  auto alias = rig.send(rig.hello(id_of(10), true), true, "127.0.0.2");
  EXPECT_NE(answer_of(rig, *alias).find(R"("reason":"too-many-sessions")"), std::string::npos);
  // Another host is still asked.
  auto other = rig.send(rig.hello(id_of(9), true), true, "127.0.1.2");
  EXPECT_EQ(rig.cards_for(id_of(9)), 1u);
  // A held session that ends gives its room back.
  held[0]->close();
  test::drive_until(rig.ctx, *rig.clock, [] { return false; }, 1ms, 20);
}

}  // namespace
}  // namespace pn::nearby::recv_session
