// The paired sender's hello, ack checks and probe against a scripted
// receiver on a fake wire, in virtual time.
#include "services/sessions/outbound/nearby_handshake.hpp"
#include "services/sessions/receiver/admission.hpp"

#include <gtest/gtest.h>

#include "control_seal/transport.hpp"
#include "core/services/sessions/outbound/rig.hpp"
#include "core/transports/lan/io_thread.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/probe.hpp"
#include "services/nearby/recv/certless_hello.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "support/fake_wire.hpp"
#include "support/fill_keys.hpp"
#include "transfer/hello_size.hpp"
#include "wires/lan/control_tcp.hpp"

namespace pn::outbound {
namespace {

using namespace std::chrono_literals;
using pn::test::FakeWire;
using pn::test::key_of;
using pn::test::pub_of;

// Both sides of the scripted exchange use this id: the sender's hello and ack check, the
// receiver's signed transcript and its transfer key. If one side took another id, the ack
// signature would no longer verify.
const std::array<std::uint8_t, 16> kNearbyHandshakeSid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Seed of the peer's device key. keys() publishes its public half as peer_device_pub and
// good_ack() signs with the seed, so an ack that is left alone passes the sender's signature
// check.
const crypto::SecretKey32 kPeerSeed = key_of(0x61);
// Hex of 32 bytes, so 64 characters. A completed handshake returns exactly this string, and
// good_ack() signs its decoded bytes rather than the text.
const std::string kPeerFp = encoding::to_hex(pub_of(0x62));

// The sender coroutine and the scripted receiver each call this for themselves. The values must
// stay the same on every call, because both ends derive the transfer key from pairing_key and
// transcript_hash and the probe compares the results.
PairingKeys keys() {
  PairingKeys k;
  k.own_eph_pub = pub_of(0x21);
  k.peer_device_pub = crypto::ed25519_from_seed(kPeerSeed).public_key;
  k.transcript_hash = pub_of(0x23);
  k.pairing_key = key_of(0x24);
  return k;
}

// Two shapes of description: 5 bytes in a 4096-byte block give one block hash, and an empty file
// gives an empty hash list. The hello test compares both as they arrive, so the empty list has to
// survive the trip too.
std::vector<control::NearbyFileDesc> files() {
  return {control::NearbyFileDesc{"00112233445566778899aabbccddeeff", "a.txt", 5, std::string(64, 'a'), std::string(64, 'b'),
                                  {std::string(64, 'c')}, 4096},
          control::NearbyFileDesc{"ffeeddccbbaa99887766554433221100", "b.bin", 0, std::string(64, 'd'), std::string(64, 'e'),
                                  {}, 4096}};
}

// The receiver's side: its ack (spoiled by `edit`), then a probe answer unless `answer_probe` is false.
struct Receiver {
  // Runs on an ack that is already signed and does not sign it again. The signature covers the
  // session id, the ephemeral key and the fingerprint, so an edit of `accept` alone leaves it
  // valid, while a changed key or fingerprint no longer matches it.
  std::function<void(control::SessionAck&)> edit;
  std::optional<ControlMessage> instead;  // a line sent in place of the ack
  bool answer_probe = true;
  // When false, the hello is still recorded but nothing comes back, which leaves the sender to its
  // own time limit.
  bool answer_hello = true;
};

// Only the signature depends on `signed_sid`; the ack's session id field is the fixed one either
// way. good_ack(other_sid).eph_sig is therefore a well-formed signature by the right key over the
// wrong session.
control::SessionAck good_ack(std::array<std::uint8_t, 16> signed_sid) {
  const crypto::PublicKey32 eph = pub_of(0x71);
  const auto sig = crypto::ed25519_sign(kPeerSeed, session_kex::bind_transcript(signed_sid, eph, *encoding::from_hex_array<32>(kPeerFp)));
  return {encoding::to_hex(kNearbyHandshakeSid), "", encoding::base64url_encode(eph), true, kPeerFp, encoding::base64url_encode(sig), std::nullopt};
}

// Plays one exchange in order: hello, ack, proof, probe answer. The arguments are taken by value
// because the coroutine is detached and goes on after the statement that spawned it; `seen` is
// shared so that run() can read it afterwards.
boost::asio::awaitable<void> receiver(std::shared_ptr<FakeWire> w, Receiver r, std::shared_ptr<std::vector<ControlMessage>> seen) {
  auto hello = co_await w->recv();
  if (!hello) co_return;
  // Recorded before any early return, so a silent receiver still shows what it got. The later
  // proof is not recorded, which is why a full handshake leaves one entry.
  seen->push_back(*hello);
  if (!r.answer_hello) co_return;
  if (r.instead) {
    co_await w->send(*r.instead);
    co_return;
  }
  control::SessionAck ack = good_ack(kNearbyHandshakeSid);
  if (r.edit) r.edit(ack);
  const ControlMessage msg(std::move(ack));
  co_await w->send(msg);
  // A sender that turned the ack down sends no proof, so in the failure cases the script gets no
  // further than this wait.
  auto proof = co_await w->recv();
  if (!proof || !r.answer_probe) co_return;
  const auto* p = proof->get_if<control::ProbeProof>();
  if (!p) co_return;
  // The receiver derives the key itself from the shared pairing values and the session id. The
  // probe then shows that both ends arrived at the same key, which a key handed over by the sender
  // would not show.
  const auto tk = pn::sessions::admission::derive_nearby_transfer_key(keys().pairing_key, kNearbyHandshakeSid, keys().transcript_hash);
  const auto a = crypto::probe::answer(tk, p->session_id, p->nonce, p->proof);
  const ControlMessage answer(control::ProbeAck{p->session_id, a.ok, a.ack_proof});
  co_await w->send(answer);
}

// The sender's half under test. Each step's error is passed on as it is, so the tests can tell a
// failure to build, to send and to get an ack apart by message; on success the value is the
// receiver's TLS fingerprint.
boost::asio::awaitable<Result<std::string>> handshake(ControlTransportHandle w, std::shared_ptr<ManualClock> clock) {
  auto hello = build_nearby_hello(keys(), key_of(0x31), encoding::to_hex(pub_of(0x32)), files(), kNearbyHandshakeSid);
  if (!hello) co_return fail(hello.error());
  // A hello that was not taken ends the handshake here. The long wait for the ack must not start
  // after it, or the hanging wire would not end at 30 s.
  if (auto sent = co_await send_nearby_hello(w, *hello, *clock); !sent) co_return fail(sent.error());
  co_return co_await await_nearby_ack(w, keys(), kNearbyHandshakeSid, *clock);
}

struct Outcome {
  // Starts as an error, so a run that produced nothing fails the success checks instead of passing
  // for a finished handshake.
  Result<std::string> result = fail(PnError::internal("not run"));
  // The virtual clock's reading when the handshake ended. It is not a difference of two readings:
  // each run has a new rig, and the tests read the value as time since the start.
  std::int64_t elapsed_ms = 0;
  std::vector<ControlMessage> seen;
};

// Each call builds its own rig, clock and link, so cases in a loop share no state and the elapsed
// time of one does not add to the next.
Outcome run(Receiver r, FakeWire::SendMode mode = FakeWire::SendMode::Deliver) {
  test::OutboundRig rig;
  auto [near, far] = pn::test::make_fake_link(rig.clock, rig.ctx.get_executor());
  // Set on the sender's end only. With Hang the hello does not reach the script, whatever the
  // Receiver says.
  near->set_send_mode(mode);
  auto seen = std::make_shared<std::vector<ControlMessage>>();
  boost::asio::co_spawn(rig.ctx, receiver(far, r, seen), boost::asio::detached);
  Outcome o;
  auto got = rig.run(handshake(near, rig.clock), 1000ms, 4'000);
  EXPECT_TRUE(got);
  if (got) o.result = std::move(*got);
  o.elapsed_ms = rig.clock->monotonic_ms();
  // Copied, not moved, since the receiver coroutine may still be suspended and holds the same
  // vector.
  o.seen = *seen;
  return o;
}

TEST(NearbyHandshake, HelloAckAndProbe) {
  const Outcome o = run({});
  ASSERT_TRUE(o.result) << o.result.error().display();
  EXPECT_EQ(*o.result, kPeerFp);
  ASSERT_EQ(o.seen.size(), 1u);
  const auto* h = o.seen[0].get_if<control::SessionHello>();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->device_cert, "");
  // Unpadded base64url of 32 bytes: 256 bits at 6 bits a character need 43 characters. The 64-byte
  // signature is 512 bits and needs 86.
  EXPECT_EQ(h->eph_pub.size(), 43u);
  EXPECT_EQ(h->eph_sig.size(), 86u);
  EXPECT_FALSE(h->kex);
  EXPECT_FALSE(h->tier);
  EXPECT_EQ(h->files, files());
  // The hello's signature binds the own ephemeral key and fingerprint.
  const auto own_device = crypto::ed25519_from_seed(key_of(0x31)).public_key;
  EXPECT_TRUE(crypto::ed25519_verify(own_device, session_kex::bind_transcript(kNearbyHandshakeSid, pub_of(0x21), pub_of(0x32)),
                                     *crypto::b64url_decode_64(h->eph_sig)));
}

// Each row spoils a good ack and pins both the kind and the full message. The 31-byte key row
// spoils two fields at once to fix the order of the checks: its error names eph_pub, so the key's
// length is judged before the fingerprint. Likewise 62 hex digits are 31 bytes, and "AAAA" decodes
// to 3 bytes instead of a signature's 64.
TEST(NearbyHandshake, AckFailures) {
  auto other_sid = kNearbyHandshakeSid;
  // Turns the first byte from 1 into 0; one differing bit is enough to make the signed transcript
  // another one.
  other_sid[0] ^= 1;
  struct Case {
    const char* name;
    Receiver r;
    ErrorKind kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused with good keys", {[](control::SessionAck& a) { a.accept = false; }}, ErrorKind::Protocol,
       "receiver rejected the nearby session"},
      // The receiver's reason reaches the user as it gave it.
      {"refused, too busy",
       {[](control::SessionAck& a) {
          a.accept = false;
          a.reject = control::SessionReject{"too-many-sessions", std::nullopt};
        }},
       ErrorKind::Protocol, "receiver rejected the nearby session: too-many-sessions"},
      // The accept loop's refusal past its cap, before any key: the attempt
      // ends with its reason, not as the user's decline.
      {"refused by the accept loop, too busy",
       {[](control::SessionAck& a) {
          a = *sessions::admission::refusal_ack(a.session_id, "too-many-sessions").get_if<control::SessionAck>();
        }},
       ErrorKind::Protocol, "the receiver refused the session (too-many-sessions)"},
      // A refusal the peer did not sign is no answer of the peer.
      {"refused, signed over another session",
       {[other_sid](control::SessionAck& a) {
          // The same wrong signature on an accepting ack gives VerificationFailed in a later row.
          // Combined with a refusal it is a Protocol error with its own text, and it must not
          // count as the receiver's refusal.
          a.accept = false;
          a.eph_sig = good_ack(other_sid).eph_sig;
        }},
       ErrorKind::Protocol, "nearby session-ack refusal is not signed by the peer"},
      {"31-byte eph before a bad fingerprint",
       {[](control::SessionAck& a) {
          a.eph_pub = encoding::base64url_encode(std::vector<std::uint8_t>(31, 1));
          a.tls_cert_fp = "zz";
        }},
       ErrorKind::Protocol, "bad nearby ack eph_pub"},
      {"33-byte eph", {[](control::SessionAck& a) { a.eph_pub = encoding::base64url_encode(std::vector<std::uint8_t>(33, 1)); }},
       ErrorKind::Protocol, "bad nearby ack eph_pub"},
      {"bad fingerprint", {[](control::SessionAck& a) { a.tls_cert_fp = std::string(62, 'a'); }}, ErrorKind::Protocol,
       "bad nearby ack tlsCertFp"},
      {"bad signature text", {[](control::SessionAck& a) { a.eph_sig = "AAAA"; }}, ErrorKind::Protocol, "bad nearby ack eph_sig"},
      {"signed over another session", {[other_sid](control::SessionAck& a) { a.eph_sig = good_ack(other_sid).eph_sig; }},
       ErrorKind::VerificationFailed, "session-hello eph_sig verification failed"},
      {"another kind", {nullptr, ControlMessage(control::Progress{encoding::to_hex(kNearbyHandshakeSid), "f", 0, 0, 0})}, ErrorKind::Protocol,
       "expected nearby session-ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.r);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().kind(), c.kind);
    EXPECT_EQ(o.result.error().message(), c.error);
    // Only messages that start with "receiver rejected" count as the user's refusal, which here
    // are the first two rows. The accept loop's "the receiver refused the session" must stay
    // outside, since the parked retry gives up for good on a refusal.
    EXPECT_EQ(is_receiver_refusal(o.result.error()), c.error.starts_with("receiver rejected")) << c.name;
  }
}

TEST(NearbyHandshake, BoundedWaits) {
  {  // The ack comes but no probe answer: the probe's own 20 s.
    Receiver r;
    r.answer_probe = false;
    const Outcome o = run(r);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message(), "control recv timed out waiting for peer (silent peer / stalled link)");
    // The hello and the ack take no virtual time, so the whole 20,000 ms belongs to the probe
    // wait.
    EXPECT_EQ(o.elapsed_ms, 20'000);
  }
  {  // No ack at all: the card's lifetime and a minute.
    Receiver r;
    r.answer_hello = false;
    const Outcome o = run(r);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().kind(), ErrorKind::Transport);
    EXPECT_EQ(o.result.error().message(), "no nearby session-ack within 31 minutes");
    EXPECT_EQ(o.elapsed_ms, 31 * 60'000);
  }
  {  // A wire that never takes the hello.
    // The receiver would answer everything here, so the 30 s can come only from the send step.
    const Outcome o = run({}, FakeWire::SendMode::Hang);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message(), "session-hello not taken by the control wire within 30s");
    EXPECT_EQ(o.elapsed_ms, 30'000);
  }
}

// "abc" cannot be decoded to 32 bytes. The builder returns the error before any wire is involved,
// and the kind is Internal because the bad value is the sender's own and not something the peer
// sent.
TEST(NearbyHandshake, BadOwnFingerprint) {
  auto hello = build_nearby_hello(keys(), key_of(0x31), "abc", files(), kNearbyHandshakeSid);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(hello.error().message(), "sender tlsCertFp not 32 bytes");
}

// A description as long as the limits let it be: a name whose every byte
// needs a six-byte escape, the longest numbers, `blocks` block hashes.
control::NearbyFileDesc widest(std::size_t i, std::size_t blocks, std::size_t name_bytes = transfer::kMaxFileNameBytes) {
  return control::NearbyFileDesc{fmt::format("{:032x}", i), std::string(name_bytes, '\x01'), UINT64_MAX,
                                 std::string(64, 'a'), std::string(64, 'b'),
                                 std::vector<std::string>(blocks, std::string(64, 'c')), UINT32_MAX};
}

std::vector<control::NearbyFileDesc> tiny_files(std::size_t n) {
  std::vector<control::NearbyFileDesc> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({fmt::format("{:032x}", i), fmt::format("f{:05}.bin", i), 40'000, std::string(64, 'a'),
                   std::string(64, 'b'), {std::string(64, 'c')}, 4'194'304});
  return out;
}

// The hello sealed from a sender's connection to a receiver's connection of
// the given line cap, over loopback TCP: what the receiver read.
Result<ControlMessage> carried(const control::SessionHello& hello, std::size_t receiver_cap) {
  using tcp = boost::asio::ip::tcp;
  // Declared before the sockets and connections so that it is destroyed after them; they use its
  // context until the end.
  pn::test::IoThread io;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(io.context());
  // Connecting before accept() works on one thread because the listening socket's backlog
  // completes the connection.
  ours.connect(acceptor.local_endpoint());
  tcp::socket theirs = acceptor.accept();
  const crypto::SecretKey32 key = key_of(0x55);
  auto tx = std::make_shared<control_seal::SealedControlTransport>(
      "aaaaaaaa", std::make_shared<wires::lan::LanControlConn>(std::move(ours), std::nullopt, std::nullopt),
      std::make_shared<control_seal::SealState>(key, 0, control_seal::new_send_counter()));
  // Only the receiving connection is given the cap. The handle is kept apart from `rx` because
  // both references must be dropped later before the connection can close.
  auto rx_wire =
      std::make_shared<wires::lan::LanControlConn>(std::move(theirs), std::nullopt, std::nullopt, receiver_cap);
  auto rx = std::make_shared<control_seal::SealedControlTransport>(
      "bbbbbbbb", rx_wire, std::make_shared<control_seal::SealState>(key, 1, control_seal::new_send_counter()));
  const ControlMessage message(hello);
  // Started without waiting. A large hello can exceed what the socket buffers hold, and the send
  // then finishes only while the other end reads; waiting for it first could block for good.
  auto sent = io.start(tx->send(message));
  auto got = io.start(rx->recv()).get();
  // A refusing receiver drops the connection, which ends a send still writing.
  rx.reset();
  rx_wire.reset();
  // Waits without looking at the send's result, as a refused hello may end it with an error. It
  // must also finish before `message` and `tx` go out of scope.
  sent.wait();
  return got;
}

TEST(NearbyHelloSize, FourThousandAndNinetySixFilesOfLongestNamesReachTheReceiverWhole) {
  std::vector<control::NearbyFileDesc> files;
  for (std::size_t i = 0; i < transfer::kMaxOfferedFiles; ++i) {
    files.push_back(widest(i, 1));
    // Four digits and a space take 5 bytes, so each name is exactly kMaxFileNameBytes long and
    // still unique: the last index is 4095.
    files.back().file_name = fmt::format("{:04} {}", i, std::string(transfer::kMaxFileNameBytes - 5, 'n'));
  }
  auto hello = build_nearby_hello(keys(), key_of(0x31), encoding::to_hex(pub_of(0x32)), files, kNearbyHandshakeSid);
  ASSERT_TRUE(hello) << hello.error().display();
  auto got = carried(*hello, transfer::kMaxHelloLine);
  ASSERT_TRUE(got) << got.error().display();
  const auto* h = got->get_if<control::SessionHello>();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->files);
  EXPECT_EQ(*h->files, files);
  EXPECT_TRUE(::pn::nearby::recv_session::check_offer_limits(*h->files));
}

TEST(NearbyHelloSize, TheWidestHelloTheLimitsAllowFitsTheReceiversCapSealed) {
  // 4096 files whose names need the longest escapes, carrying the whole
  // session's block budget: the sender builds it, and its carrier line is
  // within what a receiver reads.
  std::vector<control::NearbyFileDesc> files;
  // Whole division keeps the total at or under the session's block budget once it is multiplied
  // back by the number of files.
  const std::size_t per_file = transfer::kMaxSessionBlocks / transfer::kMaxOfferedFiles;
  for (std::size_t i = 0; i < transfer::kMaxOfferedFiles; ++i) files.push_back(widest(i, per_file));
  auto hello = build_nearby_hello(keys(), key_of(0x31), encoding::to_hex(pub_of(0x32)), files, kNearbyHandshakeSid);
  ASSERT_TRUE(hello) << hello.error().display();
  // Builds the carrier line by hand, in the order a sealed send does it: JSON text, sealed frame,
  // base64url, envelope JSON. Each layer adds length, so the cap has to be held against the last
  // one and not against the hello's own text.
  const std::string text = *ControlMessage(*hello).to_json();
  const auto frame = control_seal::seal_frame_with(key_of(0x55).span(), 0, 0, crypto::as_bytes(text));
  const auto line = ControlMessage(control::SealedEnvelope{encoding::base64url_encode(frame)}).to_json();
  ASSERT_TRUE(line);
  EXPECT_LE(line->size(), transfer::kMaxHelloLine);
  // The bound is a bound, not a guess far off.
  EXPECT_GE(line->size(), transfer::kMaxHelloLine * 9 / 10);
}

// The ids and hashes alone are 32 + 3 * 64 = 224 characters a file, 224,000 for the thousand.
// Base64url turns every 3 bytes into 4 characters, so the line passes 298,000 and with it the
// usual 262,144.
TEST(NearbyHelloSize, ASessionOfAThousandSmallFilesNeedsTheReceiversLongerCap) {
  auto hello = build_nearby_hello(keys(), key_of(0x31), encoding::to_hex(pub_of(0x32)), tiny_files(1000), kNearbyHandshakeSid);
  ASSERT_TRUE(hello);
  // The usual cap refuses its sealed line; a receiver's connection takes it.
  auto refused = carried(*hello, wires::lan::kMaxControlLine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(refused.error().message(), "control line exceeds 262144 bytes before newline");
  auto taken = carried(*hello, transfer::kMaxHelloLine);
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(taken->get_if<control::SessionHello>()->files, hello->files);
}

TEST(NearbyHelloSize, AHelloLongerThanAReceiverReadsIsRefusedBeforeItIsSent) {
  // Names past the limit make a hello no receiver would read.
  std::vector<control::NearbyFileDesc> files;
  // Names of 300 such bytes escape to 1800 characters each, and 16 block hashes add 1024 more per
  // file.
  for (std::size_t i = 0; i < transfer::kMaxOfferedFiles; ++i) files.push_back(widest(i, 16, 300));
  auto hello = build_nearby_hello(keys(), key_of(0x31), encoding::to_hex(pub_of(0x32)), files, kNearbyHandshakeSid);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind(), ErrorKind::InvalidArgument);
  // The size in the middle of the message is left open, so a change to the hello's fields does not
  // break the test; the text around it and the limit are pinned.
  EXPECT_TRUE(hello.error().message().starts_with("send session too large: its hello would be "))
      << hello.error().message();
  EXPECT_TRUE(hello.error().message().ends_with(fmt::format(" bytes, more than {}", transfer::kMaxHelloBytes)));
}

}  // namespace
}  // namespace pn::outbound
