// The offering device's half of one enrollment.
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/exchange.hpp"

namespace pn::enroll {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

PnError protocol(std::string text) { return PnError::protocol(std::move(text)); }

asio::awaitable<Result<EnrollWireMessage>> recv_within(EnrollWire& wire, Clock& clock, std::chrono::milliseconds limit,
                                                       std::string_view what) {
  auto received = wire.recv();
  auto timer = clock.sleep_for(limit);
  auto raced = co_await (std::move(received) || std::move(timer));
  if (raced.index() == 1)
    co_return fail(enroll_pn(EnrollErrorKind::Link, fmt::format("no {} from the joiner in time", what)));
  co_return std::move(std::get<0>(raced));
}

}  // namespace

Result<EnrollHello> decode_hello(const EnrollWireMessage& message) {
  const auto* m = std::get_if<Hello>(&message);
  if (!m) return fail(protocol("expected enroll-hello"));
  EnrollHello h;
  auto id = hex16(m->enroll_id, "enrollId");
  if (!id) return std::unexpected(id.error());
  h.enroll_id = *id;
  struct F {
    const std::string& text;
    std::string_view key;
    Key32& out;
  };
  for (const F& f : {F{m->eph_pub, "ephPub", h.eph_pub}, F{m->device_pub, "devicePub", h.device_pub},
                     F{m->x25519_pub, "x25519Pub", h.x25519_pub}, F{m->code_commit, "codeCommit", h.code_commit}}) {
    auto v = hex32(f.text, f.key);
    if (!v) return std::unexpected(v.error());
    f.out = *v;
  }
  h.name = m->name;
  h.device_type = m->device_type;
  return h;
}

asio::awaitable<Status> run_offerer(OffererRun run, EnrollOffer offer, EnrollHello hello) {
  const std::string id = encoding::to_hex(offer.enroll_id);
  auto& wire = *run.wire;
  auto k = derive_k_enroll(offer.eph.secret, hello.eph_pub, offer.enroll_id, offer.eph.public_key, hello.eph_pub);
  if (!k) co_return std::unexpected(k.error());
  auto words = offer.accept_hello(std::move(hello));
  if (!words) co_return std::unexpected(words.error());
  auto sent = co_await wire.send(Sas{id, *words});
  if (!sent) co_return sent;
  run.listener->on_sas_ready(id, *words);

  auto abort_with = [&](std::string reason) -> asio::awaitable<void> {
    offer.state = OfferState::Aborted;
    (void)co_await wire.send(Abort{id, reason});
    run.listener->on_enrollment_aborted(id, reason);
  };

  // The user's approval: no deadline, the connection and the owner end it.
  // A stopped offer tells its joiner at once rather than leaving it waiting.
  for (;;) {
    auto taken = co_await run.gate->next(run.stop.get());
    if (run.stop->load()) {
      co_await abort_with("cancelled");
      co_return Status{};
    }
    if (!taken) co_return Status{};
    if (auto ok = offer.approve(*taken); !ok) {
      co_await abort_with(offer.failed < kLockoutAfter ? "sas-mismatch" : "lockout");
      co_return Status{};
    }
    break;
  }

  auto confirm_msg = co_await recv_within(wire, *run.clock, kPeerWait, "enroll-confirm");
  if (!confirm_msg) co_return std::unexpected(confirm_msg.error());
  const auto* confirm = std::get_if<Confirm>(&*confirm_msg);
  if (!confirm) co_return fail(protocol("expected enroll-confirm"));
  auto confirm_id = hex16(confirm->enroll_id, "enrollId");
  if (!confirm_id) co_return std::unexpected(confirm_id.error());
  auto reveal = encoding::from_hex(confirm->code_reveal);
  if (!reveal) co_return fail(protocol("bad codeReveal hex"));
  if (auto ok = offer.confirm(*confirm_id, confirm->match, *reveal, *k); !ok) {
    co_await abort_with(!confirm->match ? "sas-mismatch" : offer.failed > 2 ? "lockout" : "code-mismatch");
    co_return Status{};
  }
  auto sealed = offer.seal(*k, run.clock->unix_now_ms());
  if (!sealed || !*sealed) {
    // Every check passed: this is our failure, not the joiner's code.
    PnError error = sealed ? protocol("credential gates not both set after confirm") : sealed.error();
    offer.state = OfferState::Aborted;
    (void)co_await wire.send(Abort{id, "error"});
    co_return std::unexpected(std::move(error));
  }
  sent = co_await wire.send(Credential{id, encoding::to_hex(**sealed)});
  if (!sent) co_return sent;

  auto ack_msg = co_await recv_within(wire, *run.clock, kPeerWait, "enroll-ack");
  if (!ack_msg) co_return std::unexpected(ack_msg.error());
  if (const auto* abort = std::get_if<Abort>(&*ack_msg)) {
    run.listener->on_enrollment_aborted(id, abort->reason);
    co_return Status{};
  }
  const auto* ack = std::get_if<Ack>(&*ack_msg);
  if (!ack) co_return fail(protocol("expected enroll-ack"));
  std::optional<SignedCertBody> joiner_cert;
  if (ack->self_cert_body && ack->self_cert_sig) {
    auto body = encoding::from_hex(*ack->self_cert_body);
    if (!body) co_return fail(protocol("bad selfCertBody hex"));
    auto sig = encoding::from_hex_array<64>(*ack->self_cert_sig);
    if (!sig) co_return fail(protocol("bad selfCertSig hex"));
    joiner_cert = SignedCertBody{std::move(*body), *sig};
  }
  auto ack_id = hex16(ack->enroll_id, "enrollId");
  if (!ack_id) co_return std::unexpected(ack_id.error());
  if (auto ok = offer.acknowledge(*ack_id, ack->ok); !ok) co_return ok;
  if (joiner_cert && run.sink) run.sink(*joiner_cert);
  // The certificate the joiner now holds: the one sealed into its credential.
  run.listener->on_enrollment_completed(id, offer.sealed_cert->body);
  co_return Status{};
}

}  // namespace pn::enroll
