// The nearby session-hello checks over an in-memory pipe: malformed fields,
// an unpaired ephemeral key, the offered-file limits, a decline and an
// accepted session whose acknowledgement verifies over the binding.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "services/nearby/recv/certless_hello.hpp"
#include "support/control_pipe.hpp"
#include "../../sessions/receiver/loop_driver.hpp"

namespace pn::nearby::recv_session {
namespace {

using namespace std::chrono_literals;

// Fills all 32 bytes with one value, so the same number gives the same key wherever it is used: 9
// signs as the peer, 5 as this device, and 3 is the peer's ephemeral key.
crypto::SecretKey32 seed_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return crypto::SecretKey32(a);
}

// Answers from the records the Rig puts in it. It reports no quick share and yields no sealed
// transport.
class FakeHost final : public CertlessHost {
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

// Notes the id of each session a card is asked for and gives no answer itself. The test answers
// through rx->consents, and until then the serve call stays waiting.
class Consents final : public IncomingNearbyListener {
 public:
  void on_incoming_session(IncomingNearbySession s, std::vector<FileMeta>, CommittedOffsets) override {
    seen.push_back(s.session_id);
  }
  void on_quick_share_incoming(IncomingNearbySession, std::vector<FileMeta>) override {}
  std::vector<std::string> seen;
};

// A data path already holding as many live sessions as it may.
using sessions::SessionId16;

class FullDataPath final : public sessions::ReceiveDataPath {
 public:
  Status register_session_key(const SessionId16&, const crypto::SecretKey32&) override {
    return fail(ErrorKind::Protocol, "too-many-sessions");
  }
  std::optional<crypto::SecretKey32> session_key(const SessionId16&) override { return std::nullopt; }
  void register_peer_identity(const SessionId16&, const sessions::PeerIdentity&) override {}
  void register_sink(const SessionId16&, std::shared_ptr<sessions::ReceiveSink>) override {}
  std::optional<transfer::BlockProgress> committed_progress(const SessionId16&, const SessionId16&) override {
    return std::nullopt;
  }
  void session_ended(const SessionId16&) override {}
};

// One receiver with its collaborators. ctx is declared first and so destroyed last, after the pipe
// ends built on its executor.
struct Rig {
  boost::asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::ControlPipeEnd> sender, receiver_end;
  std::shared_ptr<sessions::NearbyReceiver> rx = std::make_shared<sessions::NearbyReceiver>();
  std::shared_ptr<sessions::AcceptContext> context = std::make_shared<sessions::AcceptContext>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<Consents> consents = std::make_shared<Consents>();
  crypto::Ed25519KeyPair peer = crypto::ed25519_from_seed(seed_of(9));
  crypto::Ed25519KeyPair own = crypto::ed25519_from_seed(seed_of(5));
  crypto::X25519KeyPair eph = crypto::x25519_from_secret(seed_of(3));
  std::array<std::uint8_t, 32> peer_fp{};
  // Empty while the serve call still runs, which is how a test tells a waiting session from one
  // that has ended.
  std::optional<Status> result;

  Rig() {
    std::tie(sender, receiver_end) = test::make_control_pipe(ctx.get_executor());
    rx->clock = clock;
    rx->hello_replay = std::make_shared<sessions::ReplayCache>(clock);
    rx->completed = std::make_shared<sessions::ReplayCache>(clock);
    rx->consents = std::make_shared<sessions::ConsentRegistry>();
    rx->table = std::make_shared<sm::PeerTransferTable>(clock);
    rx->incoming_listener = consents;
    context->device_signing_key = seed_of(5);
    context->tls_fingerprint = std::string(64, 'c');
    peer_fp.fill(0xfe);
    CertlessRecord r;
    // The record has to agree with what hello() sends: the signature is made with this key's seed,
    // and the ephemeral key and fingerprint are the same values.
    r.peer_key = peer.public_key;
    r.session_eph = eph.public_key;
    r.tls_fp = peer_fp;
    r.display_name = "Phone";
    r.device_type = "phone";
    r.secret = seed_of(1);
    host->records.push_back(std::move(r));
  }
  // Builds a genuine hello. The signature covers the session id, the ephemeral key and the
  // fingerprint, so changing one of them afterwards leaves a signature that no longer fits, while
  // the offered files can change freely.
  control::SessionHello hello(const std::string& sid_hex) {
    control::SessionHello h;
    h.session_id = sid_hex;
    h.eph_pub = encoding::base64url_encode(eph.public_key);
    h.tls_cert_fp = encoding::to_hex(peer_fp);
    auto sid = encoding::from_hex_array<16>(sid_hex).value_or(std::array<std::uint8_t, 16>{});
    h.eph_sig = encoding::base64url_encode(
        crypto::ed25519_sign(seed_of(9), session_kex::bind_transcript(sid, eph.public_key, peer_fp)));
    return h;
  }
  void serve(control::SessionHello h) {
    auto checks = std::make_shared<CertlessHelloChecks>(rx, host);
    sessions::CertlessHelloInput input{std::move(h), std::nullopt, std::nullopt, receiver_end, context};
    // The checks and the input are passed as parameters, so they live in the coroutine's frame.
    // Captures would go away with the temporary lambda before the coroutine resumed.
    boost::asio::co_spawn(
        ctx,
        [](std::shared_ptr<CertlessHelloChecks> c, sessions::CertlessHelloInput in) -> asio::awaitable<Status> {
          auto op = c->serve(std::move(in));
          co_return co_await std::move(op);
        }(checks, std::move(input)),
        [this](std::exception_ptr e, Status s) {
          if (e) std::rethrow_exception(e);
          result = std::move(s);
        });
  }
  // The condition is never true, so this takes all 20 steps of 10 ms: enough to reach the next
  // wait, whether or not a result comes.
  void settle() { test::drive_until(ctx, *clock, [] { return false; }, 10ms, 20); }
};

const std::string kSid = "0123456789abcdef0123456789abcdef";

TEST(CertlessHello, MalformedFieldsAndUnpairedKeysAreRefusedWithoutAnAnswer) {
  struct Case {
    std::function<void(control::SessionHello&)> spoil;
    std::string error;
  };
  // Each case spoils one thing. Thirty hex digits make 15 bytes instead of 16, and four characters
  // are too short for a 64-byte signature. The key starting with 7 is well formed but belongs to
  // no record. It is not signed again, so its error also shows that the record lookup comes before
  // the signature check.
  const Case cases[] = {
      {[](auto& h) { h.session_id = std::string(30, 'a'); }, "bad session id"},
      {[](auto& h) { h.eph_pub = encoding::base64_encode(*encoding::base64url_decode(h.eph_pub)); },
       "bad eph_pub in nearby hello"},
      {[](auto& h) { h.tls_cert_fp = "00"; }, "bad tlsCertFp in nearby hello"},
      {[](auto& h) { h.eph_sig = "AAAA"; }, "bad eph_sig in nearby hello"},
      {[](auto& h) { h.eph_pub = encoding::base64url_encode(std::array<std::uint8_t, 32>{7}); },
       std::string(kUnpaired)},
      {[](auto& h) { h.files = std::vector<control::NearbyFileDesc>(4097); }, "nearby hello: too many offered files"},
      {[](auto& h) {
         h.files = std::vector<control::NearbyFileDesc>(1);
         (*h.files)[0].file_name = std::string(256, 'n');
       },
       "nearby hello: file name too long"},
  };
  for (const auto& c : cases) {
    // A new Rig for each case keeps sent lines and remembered ids from leaking into the next.
    Rig rig;
    auto h = rig.hello(kSid);
    c.spoil(h);
    rig.serve(std::move(h));
    rig.settle();
    ASSERT_TRUE(rig.result);
    ASSERT_FALSE(*rig.result);
    EXPECT_EQ(rig.result->error().message(), c.error);
    EXPECT_TRUE(rig.receiver_end->sent_lines().empty());
    EXPECT_TRUE(rig.consents->seen.empty());
  }
}

TEST(CertlessHello, ADeclineIsAnsweredAndLeavesNoSession) {
  Rig rig;
  rig.serve(rig.hello(kSid));
  // Runs the checks up to the consent card. The answer can be given only after this, once the
  // session is waiting for it.
  rig.settle();
  ASSERT_EQ(rig.consents->seen, (std::vector<std::string>{kSid}));
  ASSERT_TRUE(rig.rx->consents->decline(kSid));
  rig.settle();
  // A decline counts as a served session: the status is a success, and the refusal shows only in
  // the acknowledgement.
  ASSERT_TRUE(rig.result && *rig.result);
  auto lines = rig.receiver_end->sent_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto ack = ControlMessage::decode_line(lines[0]);
  ASSERT_TRUE(ack && ack->get_if<control::SessionAck>());
  EXPECT_FALSE(ack->get_if<control::SessionAck>()->accept);
  EXPECT_TRUE(rig.rx->sessions.lock()->empty());
}

TEST(CertlessHello, AnAcceptedSessionPastTheSessionCapIsRefusedWithTheCapsCode) {
  Rig rig;
  // The key is registered after consent, so the card still appears and is accepted. Then the
  // failed registration turns into a rejecting acknowledgement that carries its message as the
  // reason, and unlike a decline the status is an error.
  rig.rx->data_path = std::make_shared<FullDataPath>();
  rig.serve(rig.hello(kSid));
  rig.settle();
  ASSERT_TRUE(rig.rx->consents->accept(kSid));
  rig.settle();
  ASSERT_TRUE(rig.result);
  EXPECT_FALSE(*rig.result);
  auto lines = rig.receiver_end->sent_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto ack = *ControlMessage::decode_line(lines[0])->get_if<control::SessionAck>();
  EXPECT_FALSE(ack.accept);
  ASSERT_TRUE(ack.reject);
  EXPECT_EQ(ack.reject->reason, "too-many-sessions");
  EXPECT_TRUE(rig.rx->sessions.lock()->empty());
}

TEST(CertlessHello, AnAcceptedSessionIsAcknowledgedAndRunsUntilTheWireCloses) {
  Rig rig;
  auto sid = *encoding::from_hex_array<16>(kSid);
  rig.serve(rig.hello(kSid));
  rig.settle();
  EXPECT_TRUE(rig.rx->hello_replay->seen_recently(sid)) << "a verified hello's id is recorded";
  ASSERT_TRUE(rig.rx->consents->accept(kSid));
  rig.settle();
  auto lines = rig.receiver_end->sent_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto ack = *ControlMessage::decode_line(lines[0])->get_if<control::SessionAck>();
  EXPECT_TRUE(ack.accept);
  EXPECT_EQ(ack.device_cert, "");
  EXPECT_EQ(ack.tls_cert_fp, std::string(64, 'c'));
  auto eph = encoding::base64url_decode(ack.eph_pub);
  auto sig = encoding::base64url_decode(ack.eph_sig);
  // The sizes are checked before the copies below, which write into fixed arrays of 32 and 64
  // bytes.
  ASSERT_TRUE(eph && eph->size() == 32 && sig && sig->size() == 64);
  crypto::PublicKey32 eph_pub{};
  std::copy(eph->begin(), eph->end(), eph_pub.begin());
  crypto::Signature64 sig64{};
  std::copy(sig->begin(), sig->end(), sig64.begin());
  // The context's fingerprint is 64 letters c, the hex form of 32 bytes of 0xcc. The binding is
  // over the raw bytes, not the text.
  std::array<std::uint8_t, 32> own_fp{};
  own_fp.fill(0xcc);
  // The signature must verify under the key from seed 5, the context's signing key, over the
  // ephemeral key that the acknowledgement itself carries.
  EXPECT_TRUE(crypto::ed25519_verify(rig.own.public_key, session_kex::bind_transcript(sid, eph_pub, own_fp), sig64));
  EXPECT_EQ(rig.rx->sessions.lock()->size(), 1u);
  // No result yet: the accepted session is still in its loop and ends when the wire closes below.
  EXPECT_FALSE(rig.result);

  rig.receiver_end->close_incoming();
  rig.settle();
  ASSERT_TRUE(rig.result && *rig.result);
  EXPECT_TRUE(rig.rx->sessions.lock()->empty());
  EXPECT_TRUE(rig.rx->hello_replay->remember(sid)) << "the id is free again once the loop ended";
}

}  // namespace
}  // namespace pn::nearby::recv_session
