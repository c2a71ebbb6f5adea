// The offering device's half of one enrollment.
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "identity/keystore/identities.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/exchange.hpp"
#include "services/enroll/held_receive.hpp"

namespace pn::enroll {

namespace asio = boost::asio;

namespace {

PnError protocol(std::string text) { return PnError::protocol(std::move(text)); }

// The joiner's next message through the held receive, within `limit`.
asio::awaitable<Result<EnrollWireMessage>> next_within(HeldReceive& held, Clock& clock, std::chrono::milliseconds limit,
                                                       std::string_view what) {
  const std::int64_t deadline = clock.monotonic_ms() + limit.count();
  for (;;) {
    const auto ticket = held.arrived().arm();
    if (auto got = held.take()) co_return std::move(*got);
    held.start();
    if (!co_await wait_for_any({{&held.arrived(), ticket}}, clock, deadline) && !held.arrived().fired_since(ticket))
      co_return fail(enroll_pn(EnrollErrorKind::Link, fmt::format("no {} from the joiner in time", what)));
  }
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
  // The type goes whole into the certificate every device of the account keeps.
  if (m->device_type.size() > kMaxDeviceType)
    return fail(protocol(fmt::format("enroll-hello deviceType is {} bytes; at most {} are taken",
                                     m->device_type.size(), kMaxDeviceType)));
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
  // Words for a joiner that has already given up would wait for nobody.
  if (wire.peer_gone())
    co_return fail(enroll_pn(EnrollErrorKind::Link, "the joining device left before its words were shown"));
  run.listener->on_sas_ready(id, *words);

  auto abort_with = [&](std::string reason) -> asio::awaitable<void> {
    offer.state = OfferState::Aborted;
    (void)co_await wire.send(Abort{id, reason});
    run.listener->on_enrollment_aborted(id, reason);
  };

  // The user's approval: no deadline, but the connection is watched the
  // while: a joiner that leaves, aborts or answers "no match" ends the wait,
  // and a confirm that comes first is kept for after it. A stopped offer
  // tells its joiner at once rather than leaving it waiting.
  HeldReceive held(run.wire, co_await asio::this_coro::executor);
  held.start();
  std::optional<Confirm> early;
  for (;;) {
    const auto gate_ticket = run.gate->changed().arm();
    const auto wire_ticket = held.arrived().arm();
    if (run.stop->load()) {
      co_await abort_with("cancelled");
      co_return Status{};
    }
    if (auto taken = run.gate->take()) {
      if (auto ok = offer.approve(*taken); !ok) {
        co_await abort_with(offer.failed < kLockoutAfter ? "sas-mismatch" : "lockout");
        co_return Status{};
      }
      break;
    }
    if (auto got = held.take()) {
      if (!*got) co_return std::unexpected(got->error());
      if (const auto* abort = std::get_if<Abort>(&**got)) {
        offer.state = OfferState::Aborted;
        run.listener->on_enrollment_aborted(id, abort->reason);
        co_return Status{};
      }
      const auto* confirm = std::get_if<Confirm>(&**got);
      if (!confirm || early) co_return fail(protocol("expected enroll-confirm"));
      early = *confirm;
      // The joiner's user said the words differ: nothing is left to approve.
      if (!early->match) break;
      held.start();
      continue;
    }
    co_await wait_for_any({{&run.gate->changed(), gate_ticket}, {&held.arrived(), wire_ticket}});
  }

  std::optional<Confirm> confirm = std::move(early);
  if (!confirm) {
    // The joiner's user compares the words too: the wait spans that decision.
    auto confirm_msg = co_await next_within(held, *run.clock, kCredentialWait, "enroll-confirm");
    if (!confirm_msg) co_return std::unexpected(confirm_msg.error());
    if (const auto* abort = std::get_if<Abort>(&*confirm_msg)) {
      offer.state = OfferState::Aborted;
      run.listener->on_enrollment_aborted(id, abort->reason);
      co_return Status{};
    }
    const auto* c = std::get_if<Confirm>(&*confirm_msg);
    if (!c) co_return fail(protocol("expected enroll-confirm"));
    confirm = *c;
  }
  auto confirm_id = hex16(confirm->enroll_id, "enrollId");
  if (!confirm_id) co_return std::unexpected(confirm_id.error());
  auto reveal = encoding::from_hex(confirm->code_reveal);
  if (!reveal) co_return fail(protocol("bad codeReveal hex"));
  if (auto ok = offer.confirm(*confirm_id, confirm->match, *reveal, *k); !ok) {
    co_await abort_with(!confirm->match ? "sas-mismatch" : offer.failed > 2 ? "lockout" : "code-mismatch");
    co_return Status{};
  }
  if (run.refresh)
    if (auto fresh = run.refresh(offer, run.sink); !fresh) {
      offer.state = OfferState::Aborted;
      (void)co_await wire.send(Abort{id, "error"});
      co_return std::unexpected(std::move(fresh.error()));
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

  // The joiner installs the account before it acknowledges.
  auto ack_msg = co_await next_within(held, *run.clock, kPeerWait, "enroll-ack");
  if (!ack_msg && run.joined && offer.sealed_cert) {
    // It went after the credential and before its answer: it may hold the
    // account. It shows itself as a device of this account within a while
    // (its registration, a greeting on the LAN), or it never joined.
    log::info(log_targets::svc_enroll, {{"error", ack_msg.error().display()}},
              "the joiner went before acknowledging its credential — waiting for it to show up");
    if (auto body = CertBody::from_cbor(offer.sealed_cert->body)) {
      const std::string device = key_id_hex(body->did);
      const std::int64_t until = run.clock->monotonic_ms() + std::chrono::milliseconds(kJoinerShowsWithin).count();
      while (!run.stop->load()) {
        if (run.joined(device)) {
          run.listener->on_enrollment_completed(id, offer.sealed_cert->body);
          co_return Status{};
        }
        if (run.clock->monotonic_ms() >= until) break;
        (void)co_await run.clock->sleep_for(std::chrono::milliseconds(500));
      }
    }
    run.listener->on_enrollment_aborted(id, "unconfirmed");
    co_return Status{};
  }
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
