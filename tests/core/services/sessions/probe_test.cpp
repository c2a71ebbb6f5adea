/*
 * Runs run_probe, the sending half of the probe handshake, against an in-memory receiver and
 * checks the Status it ends with and the proof message it sent. FakeReceiver plays the transport
 * and answers with probe::answer under its own key, while ProbeRun holds the io_context, the
 * manual clock and the result slot. A test sets the receiver's switches first, then calls start,
 * which queues the coroutine, then finish, which runs it to its end. Some tests call the probe
 * functions directly to pin the answerer's parsing and the key derivation.
 */
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/probe.hpp"
#include "services/sessions/sender/handshake.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::sessions {
namespace {

namespace asio = boost::asio;
namespace probe = crypto::probe;
using namespace std::chrono_literals;

// Equal fills give equal keys: key_of(7) on both sides is a shared session key, key_of(8) against
// key_of(7) a mismatch.
crypto::SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::SecretKey32(k);
}

const probe::SessionId kSession = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

// A receiver: answers with the real answerer steps under its own key, then
// lets the test tamper with the reply.
class FakeReceiver final : public ProbeTransport {
 public:
  explicit FakeReceiver(crypto::SecretKey32 key) : key_(std::move(key)) {}

  asio::awaitable<Status> send_probe_proof(ProbeProofMessage m) override {
    // Stored even when send_result is a failure, and recv_next later builds its answer from it.
    sent = m;
    co_return send_result;
  }
  asio::awaitable<Result<std::optional<ProbeAckMessage>>> recv_next() override {
    // The three switches are tested before sent is read, so these paths work without a stored
    // proof. The normal path dereferences sent and needs send_probe_proof to have run first.
    if (silent) {
      // An expiry of time_point::max() is never reached, so the wait ends by cancellation.
      // as_tuple hands back the error code instead of throwing it, which lets the next line record
      // the cancellation.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      recv_cancelled = true;
      co_return fail(PnError::transport("closed"));
    }
    if (recv_error) co_return fail(*recv_error);
    if (other_kind) co_return std::nullopt;
    const auto a = probe::answer(key_, sent->session_id, sent->nonce, sent->proof);
    ProbeAckMessage ack{sent->session_id, a.ok, a.ack_proof};
    if (tamper) tamper(ack);
    co_return ack;
  }

  std::optional<ProbeProofMessage> sent;
  // Default-constructed it means success, so a test sets it just to make the send fail.
  Status send_result;
  std::optional<PnError> recv_error;
  bool silent = false;
  bool other_kind = false;
  bool recv_cancelled = false;
  // Runs last, on the finished ack, and may change any of its fields; left empty, the honest
  // answer goes out.
  std::function<void(ProbeAckMessage&)> tamper;

 private:
  crypto::SecretKey32 key_;
};

// Leaves the buffer untouched and reports an error, whose text must reappear after "csprng: " in
// the probe's own error.
struct FailingRandom final : crypto::RandomSource {
  std::expected<void, std::string> fill(std::span<std::uint8_t>) override { return std::unexpected("no entropy"); }
};

// One probe from start to result. The receiver and the random source are held by reference while
// the coroutine runs, so tests declare them before the ProbeRun and they outlive it.
struct ProbeRun {
  asio::io_context ctx;
  ManualClock clock;
  // Empty until the coroutine completes, which tells "still running" from "failed".
  std::optional<Status> result;

  void start(FakeReceiver& t, crypto::SecretKey32 key, crypto::RandomSource& random = crypto::os_random()) {
    // Spawning just queues the coroutine; it advances when ctx is polled or run. An exception is
    // rethrown out of that call, so it fails the test instead of being lost.
    asio::co_spawn(ctx, run_probe(t, kSession, std::move(key), clock, random), [this](std::exception_ptr e, Status s) {
      if (e) std::rethrow_exception(e);
      result = std::move(s);
    });
  }
  Status finish() {
    // Returns early once ctx has no work left, so a finished probe does not wait out the 10 s.
    ctx.run_for(10s);  // a bound on a hang, not a timing
    EXPECT_TRUE(result.has_value());
    // An unfinished probe still yields a Status, so callers can read error() without touching an
    // empty optional.
    return result.value_or(fail(PnError::internal("probe did not finish")));
  }
};

TEST(Probe, SameKeyOnBothSidesSucceeds) {
  FakeReceiver receiver(key_of(7));
  ProbeRun run;
  run.start(receiver, key_of(7));
  EXPECT_TRUE(run.finish());
  ASSERT_TRUE(receiver.sent);
  EXPECT_EQ(receiver.sent->session_id, "0123456789abcdef1032547698badcfe");
  // 32 hex digits are a 16-byte nonce, and the 64 digits below are a 32-byte proof.
  EXPECT_TRUE(encoding::is_lower_hex(receiver.sent->nonce, 32));
  EXPECT_TRUE(encoding::is_lower_hex(receiver.sent->proof, 64));
}

// The sender's key is fill 7 in each row, so the receiver key of 8 in the first row is what makes
// the proof fail there.
TEST(Probe, ProverFailures) {
  struct Case {
    const char* what;
    std::uint8_t receiver_key;
    std::function<void(FakeReceiver&)> setup;
    ErrorKind kind;
    std::string message;
  };
  const std::string mutual(kProbeAckFailed);
  // A proper ack has 64 characters; 62 and 66 miss it by one byte either way. Wrong length,
  // absence and bad digits must all end in the same mutual-authentication message, while send and
  // receive errors keep their own kind and text.
  const Case cases[] = {
      {"different keys", 8, {}, ErrorKind::Protocol, "probe rejected"},
      {"reply of another kind", 7, [](FakeReceiver& r) { r.other_kind = true; }, ErrorKind::Protocol,
       "expected probe-ack"},
      {"ack of 62 characters", 7, [](FakeReceiver& r) { r.tamper = [](ProbeAckMessage& a) { a.ack_proof.resize(62); }; },
       ErrorKind::Transport, mutual},
      {"ack of 66 characters", 7, [](FakeReceiver& r) { r.tamper = [](ProbeAckMessage& a) { a.ack_proof += "00"; }; },
       ErrorKind::Transport, mutual},
      {"ack missing", 7, [](FakeReceiver& r) { r.tamper = [](ProbeAckMessage& a) { a.ack_proof.clear(); }; },
       ErrorKind::Transport, mutual},
      {"ack not hex", 7, [](FakeReceiver& r) { r.tamper = [](ProbeAckMessage& a) { a.ack_proof[0] = 'g'; }; },
       ErrorKind::Transport, mutual},
      {"send fails", 7, [](FakeReceiver& r) { r.send_result = fail(PnError::io("pipe gone")); }, ErrorKind::Io,
       "pipe gone"},
      {"receive fails", 7, [](FakeReceiver& r) { r.recv_error = PnError::transport("link lost"); },
       ErrorKind::Transport, "link lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReceiver receiver(key_of(c.receiver_key));
    // The first row has no setup, and calling an empty std::function would throw.
    if (c.setup) c.setup(receiver);
    ProbeRun run;
    run.start(receiver, key_of(7));
    const Status s = run.finish();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// The ack keeps ok set and is well formed, so the failure must come from checking the MAC against
// the session id the sender used.
TEST(Probe, AckOverAnotherSessionIdFailsMutualAuthentication) {
  FakeReceiver receiver(key_of(7));
  receiver.tamper = [&](ProbeAckMessage& a) {
    probe::SessionId other = kSession;
    // Flips one bit: the last byte goes from 0xfe to 0x7e.
    other[15] ^= 0x80;
    // A correct MAC under the right key, but for another session id.
    const auto nonce = encoding::from_hex(receiver.sent->nonce).value();
    a.ack_proof = encoding::to_hex(probe::ack_proof(probe::probe_key(key_of(7)), other, nonce));
  };
  ProbeRun run;
  run.start(receiver, key_of(7));
  const Status s = run.finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kProbeAckFailed);
}

TEST(Probe, UpperCaseAckIsAcceptedButUpperCaseProofIsNot) {
  FakeReceiver receiver(key_of(7));
  receiver.tamper = [](ProbeAckMessage& a) {
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& ch : a.ack_proof) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  };
  ProbeRun run;
  run.start(receiver, key_of(7));
  EXPECT_TRUE(run.finish());

  const auto key = key_of(3);
  const probe::Nonce nonce{1, 2, 3};
  std::string proof = encoding::to_hex(probe::proof(probe::probe_key(key), nonce));
  const std::string sid = encoding::to_hex(kSession);
  // The lower-case proof passes first, so the refusal below can be due to letter case alone.
  EXPECT_TRUE(probe::answer(key, sid, encoding::to_hex(nonce), proof).ok);
  for (auto& ch : proof) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto refused = probe::answer(key, sid, encoding::to_hex(nonce), proof);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.ack_proof, "");
}

// The three nonces are empty, of odd length and of non-hex digits. Each verifies against a proof
// made over no nonce bytes, and the ack is computed over a zeroed session id.
TEST(Probe, AnswererReadsBadNonceAsEmptyAndBadSessionIdAsZeros) {
  const auto key = key_of(5);
  const auto pk = probe::probe_key(key);
  const std::string empty_proof = encoding::to_hex(probe::proof(pk, {}));
  for (const char* nonce : {"", "abc", "zz"}) {
    const auto a = probe::answer(key, "not-a-session-id", nonce, empty_proof);
    ASSERT_TRUE(a.ok) << nonce;
    EXPECT_EQ(a.ack_proof, encoding::to_hex(probe::ack_proof(pk, probe::SessionId{}, {})));
  }
}

TEST(Probe, SilentReceiverTimesOutAfterTwentySecondsOfClockTime) {
  FakeReceiver receiver(key_of(7));
  receiver.silent = true;
  ProbeRun run;
  run.start(receiver, key_of(7));
  run.ctx.poll();
  // The timeout must already be sleeping on the clock before time moves, or the advance would not
  // count towards it. The pending timer also keeps ctx from stopping, so it can be polled again.
  ASSERT_EQ(run.clock.sleepers(), 1u);
  // One millisecond short of the limit; the later 1 ms makes exactly 20,000 ms. The poll after it
  // gives a timeout that fired too early the chance to show.
  run.clock.advance(19'999ms);
  run.ctx.poll();
  EXPECT_FALSE(run.result);
  run.clock.advance(1ms);
  const Status s = run.finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(s.error().message(), kRecvTimedOut);
  // The pending receive was cancelled and resumed, not left hanging behind the timeout.
  EXPECT_TRUE(receiver.recv_cancelled);
}

TEST(Probe, RandomSourceFailureIsInternal) {
  FakeReceiver receiver(key_of(7));
  FailingRandom broken;
  ProbeRun run;
  run.start(receiver, key_of(7), broken);
  const Status s = run.finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(s.error().message(), "csprng: no entropy");
  // The nonce is needed before the proof can be made, so nothing may reach the transport.
  EXPECT_FALSE(receiver.sent);
}

// Pins the label used in the derivation: a different label gives a different probe key from the
// same session key.
TEST(Probe, ProbeKeyIsTheExpandOfTheSessionKey) {
  const auto key = key_of(9);
  EXPECT_EQ(probe::probe_key(key), crypto::kdf::hkdf_expand32(key, std::string_view("pellun/probe/v1")));
}

}  // namespace
}  // namespace pn::sessions
