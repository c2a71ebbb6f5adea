// The joining device's half of one enrollment.
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/keystore/generate.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/exchange.hpp"
#include "services/enroll/held_receive.hpp"

namespace pn::enroll {

namespace asio = boost::asio;

namespace {

enum class Stage : std::uint8_t { Started, SasReceived, ConfirmSent, CredentialReceived, Acked, Aborted };

// The next message; nothing when the abort signal went up first (an arrived
// message is then dropped); Transport after `limit` without one.
asio::awaitable<std::optional<Result<EnrollWireMessage>>> next_or_abort(JoinerRun& run, HeldReceive& held,
                                                                        std::chrono::milliseconds limit,
                                                                        std::string_view what) {
  const std::int64_t deadline = run.clock->monotonic_ms() + limit.count();
  for (;;) {
    const auto aborted = run.abort->notify().arm();
    const auto arrived = held.arrived().arm();
    if (run.abort->raised()) co_return std::nullopt;
    if (auto got = held.take()) co_return std::move(*got);
    held.start();
    if (!co_await wait_for_any({{&run.abort->notify(), aborted}, {&held.arrived(), arrived}}, *run.clock, deadline) &&
        !run.abort->notify().fired_since(aborted) && !held.arrived().fired_since(arrived))
      co_return Result<EnrollWireMessage>(
          fail(enroll_pn(EnrollErrorKind::Link, fmt::format("the offering device sent no {} in time", what))));
  }
}

enum class Answer : std::uint8_t { Confirmed, Cancelled };

// The user's answer to the words shown here, while the connection is
// watched: the offering device may abort or go meanwhile.
asio::awaitable<Result<Answer>> users_answer(JoinerRun& run, HeldReceive& held, const std::vector<std::string>& words) {
  if (!run.confirm) co_return fail(enroll_pn(EnrollErrorKind::InternalFault, "the join has no confirmation of its words"));
  const std::int64_t deadline = run.clock->monotonic_ms() + std::chrono::milliseconds(kCredentialWait).count();
  held.start();
  for (;;) {
    const auto aborted = run.abort->notify().arm();
    const auto answered = run.confirm->changed().arm();
    const auto arrived = held.arrived().arm();
    if (run.abort->raised()) co_return Answer::Cancelled;
    if (auto given = run.confirm->take()) {
      if (*given == words) co_return Answer::Confirmed;
      (void)co_await run.wire->send(Confirm{encoding::to_hex(run.target.enroll_id), false, ""});
      co_return fail(enroll_pn(EnrollErrorKind::SasRejected, "SAS mismatch: the words confirmed here are not the ones shown"));
    }
    if (auto got = held.take()) {
      if (!*got) co_return std::unexpected(got->error());
      if (const auto* abort = std::get_if<Abort>(&**got)) co_return fail(enroll_pn(EnrollErrorKind::OfferAborted, abort->reason));
      co_return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage,
                               fmt::format("the offering device sent {} before the words were confirmed here",
                                           type_name(**got))));
    }
    if (!co_await wait_for_any({{&run.abort->notify(), aborted}, {&run.confirm->changed(), answered}, {&held.arrived(), arrived}},
                               *run.clock, deadline) &&
        !run.abort->notify().fired_since(aborted) && !run.confirm->changed().fired_since(answered) &&
        !held.arrived().fired_since(arrived)) {
      (void)co_await run.wire->send(Confirm{encoding::to_hex(run.target.enroll_id), false, ""});
      co_return fail(enroll_pn(EnrollErrorKind::Unavailable, "the words were not confirmed on this device in time"));
    }
  }
}

}  // namespace

asio::awaitable<Result<JoinResult>> run_joiner(JoinerRun run, JoinKeys keys) {
  const auto& t = run.target;
  const std::string id = encoding::to_hex(t.enroll_id);
  const auto eph = crypto::x25519_ephemeral();
  const auto code = offer_code(t.enroll_id, t.e_eph_pub);
  const Key32 commit = code_commitment(code.raw, eph.public_key);
  std::optional<crypto::SecretKey32> k;
  if (auto derived = derive_k_enroll(eph.secret, t.e_eph_pub, t.enroll_id, t.e_eph_pub, eph.public_key)) k = *derived;
  const std::string name = cut_name(run.name.empty() ? run.device_type : run.name);
  const std::string device_type = run.device_type.empty() ? "desktop" : run.device_type;
  Stage stage = Stage::Started;

  auto sent = co_await run.wire->send(Hello{id, encoding::to_hex(eph.public_key),
                                            encoding::to_hex(keys.device.public_key),
                                            encoding::to_hex(keys.x25519.public_key), name, device_type,
                                            encoding::to_hex(commit)});
  if (!sent) co_return std::unexpected(sent.error());
  HeldReceive held(run.wire, co_await asio::this_coro::executor);

  auto cancel_at_words = [&]() -> asio::awaitable<Result<JoinResult>> {
    stage = Stage::Aborted;
    (void)co_await run.wire->send(Confirm{id, false, ""});
    co_return fail(enroll_pn(EnrollErrorKind::JoinCancelled));
  };
  auto cancel_after_confirm = [&]() -> asio::awaitable<Result<JoinResult>> {
    stage = Stage::Aborted;
    (void)co_await run.wire->send(Abort{id, "sas-mismatch"});
    co_return fail(enroll_pn(EnrollErrorKind::JoinCancelled));
  };

  auto sas_msg = co_await next_or_abort(run, held, kPeerWait, "enroll-sas");
  if (!sas_msg) co_return co_await cancel_at_words();
  if (!*sas_msg) co_return std::unexpected(sas_msg->error());
  if (run.heard) run.heard->store(true);
  const auto* sas = std::get_if<Sas>(&**sas_msg);
  if (!sas) co_return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "expected enroll-sas"));
  if (sas->sas.size() != 6) co_return fail(enroll_pn(EnrollErrorKind::Malformed, "enroll-sas must carry 6 words"));
  auto sas_id = hex16(sas->enroll_id, "enrollId");
  if (!sas_id) co_return std::unexpected(sas_id.error());
  if (*sas_id != t.enroll_id)
    co_return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "enroll-sas enroll_id mismatch"));
  if (stage != Stage::Started) co_return fail(enroll_pn(EnrollErrorKind::BadState, "enroll-sas in unexpected state"));
  stage = Stage::SasReceived;
  // Words this device did not derive are refused at once. Words it did
  // derive prove nothing by themselves: an offer ground to the public code
  // derives the same ones for its own offer. Only this device's user,
  // comparing them with the offering screen, can tell.
  const auto words = sas_words(t.e_eph_pub, eph.public_key, code.raw);
  if (sas->sas != words) {
    stage = Stage::Aborted;
    (void)co_await run.wire->send(Confirm{id, false, ""});
    co_return fail(enroll_pn(EnrollErrorKind::SasRejected, "SAS mismatch: the offering device sent other words"));
  }
  if (run.confirm) run.confirm->shown(id);
  run.listener->on_sas_ready(id, words);

  auto answer = co_await users_answer(run, held, words);
  if (!answer) {
    stage = Stage::Aborted;
    co_return std::unexpected(answer.error());
  }
  if (*answer == Answer::Cancelled || run.abort->raised()) co_return co_await cancel_at_words();

  if (!k) co_return fail(enroll_pn(EnrollErrorKind::BadState, "k_enroll not derived"));
  const auto reveal = seal_code_reveal(*k, code.raw);
  stage = Stage::ConfirmSent;
  sent = co_await run.wire->send(Confirm{id, true, encoding::to_hex(reveal)});
  if (!sent) co_return std::unexpected(sent.error());

  auto cred_msg = co_await next_or_abort(run, held, kCredentialWait, "enroll-credential");
  if (!cred_msg) co_return co_await cancel_after_confirm();
  if (!*cred_msg) co_return std::unexpected(cred_msg->error());
  if (const auto* abort = std::get_if<Abort>(&**cred_msg))
    co_return fail(enroll_pn(EnrollErrorKind::OfferAborted, abort->reason));
  const auto* cred = std::get_if<Credential>(&**cred_msg);
  if (!cred) co_return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "expected enroll-credential"));
  if (auto cid = hex16(cred->enroll_id, "enrollId"); !cid) co_return std::unexpected(cid.error());
  auto envelope = encoding::from_hex(cred->envelope);
  if (!envelope) co_return fail(enroll_pn(EnrollErrorKind::Malformed, "bad envelope hex"));

  const auto aad = envelope_aad(t.enroll_id, keys.device.public_key, t.e_device_pub, t.e_eph_pub, eph.public_key);
  auto credential = open_credential(*k, aad, *envelope);
  if (!credential) co_return std::unexpected(credential.error());
  auto body = identity::cert::verify_device_cert(credential->cert.body, credential->cert.sig, credential->aid);
  if (!body) co_return std::unexpected(body.error());
  if (body->did != keys.device.public_key) co_return fail(enroll_pn(EnrollErrorKind::CertDidMismatch));
  stage = Stage::CredentialReceived;
  if (run.abort->raised()) co_return co_await cancel_after_confirm();

  JoinResult out{std::move(*credential), std::move(keys), pn::keystore::generate_tls_cert()};
  // Installed before the offerer hears of it: a crash from here on leaves a
  // device that holds the account the offerer may not list yet, never one
  // the offerer lists that holds nothing.
  if (run.install) {
    if (auto installed = run.install(out); !installed) {
      stage = Stage::Aborted;
      (void)co_await run.wire->send(Abort{id, "error"});
      co_return std::unexpected(installed.error());
    }
  }
  sent = co_await run.wire->send(Ack{id, true, encoding::to_hex(out.credential.cert.body),
                                     encoding::to_hex(out.credential.cert.sig)});
  stage = Stage::Acked;
  out.acknowledged = sent.has_value();
  if (!sent && !run.install) co_return std::unexpected(sent.error());
  co_return out;
}

}  // namespace pn::enroll
