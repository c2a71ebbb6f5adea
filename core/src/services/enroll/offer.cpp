#include "services/enroll/offer.hpp"

#include "domain/crypto/kex.hpp"
#include "domain/panic.hpp"
#include "services/enroll/errors.hpp"

namespace pn::enroll {

std::string cut_name(std::string_view name) {
  if (name.size() <= 63) return std::string(name);
  std::size_t n = 63;
  // Back to the start of the character that byte 63 falls into.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

EnrollOffer EnrollOffer::create(const Key32& device_pub, std::span<const std::uint8_t, 32> seed) {
  EnrollOffer o;
  auto id = crypto::random_array<16>();
  if (!id) panic("OS CSPRNG must be available");
  o.enroll_id = *id;
  o.eph = crypto::x25519_ephemeral();
  auto code = offer_code(o.enroll_id, o.eph.public_key);
  o.code_text = code.text;
  o.raw = code.raw;
  o.device_pub = device_pub;
  o.seed = crypto::SecretKey32(seed);
  return o;
}

Result<std::vector<std::string>> EnrollOffer::accept_hello(EnrollHello h) {
  if (state == OfferState::Aborted) return fail(enroll_pn(EnrollErrorKind::BadState, "offer is aborted"));
  if (h.enroll_id != enroll_id)
    return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "enroll-hello enroll_id mismatch"));
  hello = std::move(h);
  state = OfferState::HelloReceived;
  return sas_words(eph.public_key, hello->eph_pub, raw);
}

Status EnrollOffer::approve(const std::vector<std::string>& words) {
  if (failed >= kLockoutAfter) return fail(enroll_pn(EnrollErrorKind::LockedOut));
  if (state != OfferState::HelloReceived || !hello)
    return fail(enroll_pn(EnrollErrorKind::BadState, "approve_joiner requires HelloReceived state"));
  if (words == sas_words(eph.public_key, hello->eph_pub, raw)) {
    approved = true;
    return {};
  }
  if (++failed >= kLockoutAfter) state = OfferState::Aborted;
  return fail(enroll_pn(EnrollErrorKind::SasRejected, "SAS mismatch"));
}

Status EnrollOffer::confirm(const Id16& id, bool match, std::span<const std::uint8_t> code_reveal,
                            std::span<const std::uint8_t, 32> k_enroll) {
  if (failed > 2 || state == OfferState::Aborted) return fail(enroll_pn(EnrollErrorKind::LockedOut));
  if (id != enroll_id) return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "enroll-confirm enroll_id mismatch"));
  if (!hello) return fail(enroll_pn(EnrollErrorKind::BadState, "enroll-confirm before enroll-hello"));
  if (!match) {
    if (++failed >= kLockoutAfter) state = OfferState::Aborted;
    return fail(enroll_pn(EnrollErrorKind::SasRejected, "joiner reported SAS mismatch"));
  }
  auto opened = open_code_reveal(k_enroll, code_reveal);
  if (!opened) return fail(enroll_pn(EnrollErrorKind::ProofFailed, "codeReveal decryption failed"));
  if (opened->size() != 4) return fail(enroll_pn(EnrollErrorKind::Malformed, "codeReveal must be 4 bytes"));
  RawCode got{};
  std::copy(opened->begin(), opened->end(), got.begin());
  const bool commit_ok = commitment_matches(got, hello->eph_pub, hello->code_commit);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 4; ++i) diff |= got[i] ^ raw[i];
  if (!commit_ok || diff != 0)
    return fail(enroll_pn(EnrollErrorKind::ProofFailed, "codeReveal does not match commit/code (B.9.3)"));
  confirmed = true;
  return {};
}

Result<std::optional<crypto::Bytes>> EnrollOffer::seal(std::span<const std::uint8_t, 32> k_enroll,
                                                       std::int64_t now_ms) {
  if (!approved || !confirmed || !hello) return std::optional<crypto::Bytes>();
  if (state == OfferState::Aborted) return fail(enroll_pn(EnrollErrorKind::BadState, "offer is aborted"));
  if (roster.size() > kMaxRoster || profile.size() > kMaxProfile)
    return fail(enroll_pn(EnrollErrorKind::SealFailed, "credential envelope seal failed"));
  const auto account = crypto::ed25519_from_seed(seed.span());
  CertBody body;
  body.v = 1;
  body.aid = account.public_key;
  body.did = hello->device_pub;
  body.name = cut_name(hello->name);
  body.type = hello->device_type;
  body.enrolled = now_ms < 0 ? 0 : now_ms;
  EnrollCredential c;
  c.aid = account.public_key;
  c.cert = sign_device_cert(body, seed.span());
  c.seed = seed;
  c.roster = roster;
  c.profile = profile;
  const auto aad = envelope_aad(enroll_id, hello->device_pub, device_pub, eph.public_key, hello->eph_pub);
  auto sealed = seal_credential(k_enroll, aad, c);
  if (!sealed) return std::unexpected(sealed.error());
  sealed_cert = c.cert;
  state = OfferState::CredentialSent;
  return std::optional<crypto::Bytes>(std::move(*sealed));
}

Status EnrollOffer::acknowledge(const Id16& id, bool ok) {
  if (id != enroll_id) return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "enroll-ack enroll_id mismatch"));
  if (!ok) return fail(enroll_pn(EnrollErrorKind::Refused, "enroll-ack ok=false"));
  if (state != OfferState::CredentialSent)
    return fail(enroll_pn(EnrollErrorKind::BadState, "enroll-ack before credential was sent"));
  state = OfferState::Acknowledged;
  return {};
}

void ApprovalGate::approve(std::vector<std::string> words) {
  *words_.lock() = std::move(words);
  notify_.notify_all();
}

std::optional<std::vector<std::string>> ApprovalGate::take() { return std::exchange(*words_.lock(), std::nullopt); }

boost::asio::awaitable<std::optional<std::vector<std::string>>> ApprovalGate::next(const std::atomic<bool>* stop) {
  for (;;) {
    const auto ticket = notify_.arm();
    if (stop && stop->load()) co_return std::nullopt;
    if (auto w = take()) co_return w;
    if (!co_await notify_.wait(ticket)) co_return std::nullopt;
  }
}

void WordsConfirmation::shown(std::string enroll_id) {
  {
    auto s = state_.lock();
    s->enroll_id = std::move(enroll_id);
    s->showing = true;
    s->answer.reset();
  }
  notify_.notify_all();
}

Status WordsConfirmation::confirm(const std::string& enroll_id, std::vector<std::string> words) {
  {
    auto s = state_.lock();
    if (!s->showing) return fail(enroll_pn(EnrollErrorKind::InvalidInput, "no enrollment join is showing words"));
    if (s->enroll_id != enroll_id)
      return fail(enroll_pn(EnrollErrorKind::InvalidInput, "enroll_id does not match the join"));
    s->answer = std::move(words);
  }
  notify_.notify_all();
  return {};
}

std::optional<std::vector<std::string>> WordsConfirmation::take() {
  return std::exchange(state_.lock()->answer, std::nullopt);
}

}  // namespace pn::enroll
