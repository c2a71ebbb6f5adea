// The joining device's half of one enrollment.
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/keystore/generate.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/exchange.hpp"

namespace pn::enroll {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

enum class Stage : std::uint8_t { Started, SasReceived, ConfirmSent, CredentialReceived, Acked, Aborted };

// The next message; nothing when the abort signal went up first (an arrived
// message is then dropped); Transport after `limit` without one.
asio::awaitable<std::optional<Result<EnrollWireMessage>>> recv_or_abort(JoinerRun& run,
                                                                        std::chrono::milliseconds limit,
                                                                        std::string_view what) {
  auto& notify = run.abort->notify();
  const auto ticket = notify.arm();
  if (run.abort->raised()) co_return std::nullopt;
  auto received = run.wire->recv();
  auto aborted = notify.wait(ticket);
  auto timer = run.clock->sleep_for(limit);
  auto raced = co_await (std::move(received) || std::move(aborted) || std::move(timer));
  if (run.abort->raised() || raced.index() == 1) co_return std::nullopt;
  if (raced.index() == 2)
    co_return Result<EnrollWireMessage>(
        fail(enroll_pn(EnrollErrorKind::Link, fmt::format("the offering device sent no {} in time", what))));
  co_return std::move(std::get<0>(raced));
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

  auto cancel_at_words = [&]() -> asio::awaitable<Result<JoinResult>> {
    stage = Stage::Aborted;
    (void)co_await run.wire->send(Confirm{id, false, ""});
    co_return fail(enroll_pn(EnrollErrorKind::JoinCancelled));
  };

  auto sas_msg = co_await recv_or_abort(run, kPeerWait, "enroll-sas");
  if (!sas_msg) co_return co_await cancel_at_words();
  if (!*sas_msg) co_return std::unexpected(sas_msg->error());
  const auto* sas = std::get_if<Sas>(&**sas_msg);
  if (!sas) co_return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "expected enroll-sas"));
  if (sas->sas.size() != 6) co_return fail(enroll_pn(EnrollErrorKind::Malformed, "enroll-sas must carry 6 words"));
  auto sas_id = hex16(sas->enroll_id, "enrollId");
  if (!sas_id) co_return std::unexpected(sas_id.error());
  if (*sas_id != t.enroll_id)
    co_return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "enroll-sas enroll_id mismatch"));
  if (stage != Stage::Started) co_return fail(enroll_pn(EnrollErrorKind::BadState, "enroll-sas in unexpected state"));
  stage = Stage::SasReceived;
  // The words are the only proof against an offer ground to match a public
  // code: this device derives them itself and shows its own.
  const auto words = sas_words(t.e_eph_pub, eph.public_key, code.raw);
  if (sas->sas != words) {
    stage = Stage::Aborted;
    (void)co_await run.wire->send(Confirm{id, false, ""});
    co_return fail(enroll_pn(EnrollErrorKind::SasRejected, "SAS mismatch: the offering device sent other words"));
  }
  run.listener->on_sas_ready(id, words);
  if (run.abort->raised()) co_return co_await cancel_at_words();

  if (!k) co_return fail(enroll_pn(EnrollErrorKind::BadState, "k_enroll not derived"));
  const auto reveal = seal_code_reveal(*k, code.raw);
  stage = Stage::ConfirmSent;
  sent = co_await run.wire->send(Confirm{id, true, encoding::to_hex(reveal)});
  if (!sent) co_return std::unexpected(sent.error());

  auto cred_msg = co_await recv_or_abort(run, kCredentialWait, "enroll-credential");
  if (!cred_msg) {
    stage = Stage::Aborted;
    (void)co_await run.wire->send(Abort{id, "sas-mismatch"});
    co_return fail(enroll_pn(EnrollErrorKind::JoinCancelled));
  }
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

  sent = co_await run.wire->send(Ack{id, true, encoding::to_hex(credential->cert.body),
                                     encoding::to_hex(credential->cert.sig)});
  if (!sent) co_return std::unexpected(sent.error());
  stage = Stage::Acked;
  JoinResult out{std::move(*credential), std::move(keys), pn::keystore::generate_tls_cert()};
  co_return out;
}

}  // namespace pn::enroll
