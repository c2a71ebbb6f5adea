/*
 * Runs one side of a device pairing from the first message to a shared key. The sender offers a
 * hello, the receiver answers with a signed ack, the sender returns its own signature, and both
 * sides hash the same transcript. If words must be compared, each side waits in SasShown until its
 * own user and the peer have confirmed; otherwise finish derives the key at once. Handlers fail in
 * two ways: an error result leaves the state as it was, while an abort ends the engine and hands
 * back a line for the peer. After Verified or Aborted, handle drops whatever still arrives.
 */
#include "services/pairing/engine/pairing_engine.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/panic.hpp"
#include "obs/journal/ring/text.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::pairing {

namespace {

// Separate labels keep the signed bytes apart from the transcript and key derivation input. Both
// peers must use identical text, so changing a label breaks pairing with devices that still have
// the old one.
constexpr std::string_view kEphSigLabel = "pellun/nearby-eph-sig/v1";
constexpr std::string_view kPairLabel = "pellun/nearby-pair/v1";

// The member name only serves the error text. The length is checked before the copy because the
// array holds exactly N bytes.
template <std::size_t N>
PairingResult<std::array<std::uint8_t, N>> decode_b64(std::string_view member, std::string_view text) {
  auto bytes = encoding::base64url_decode(text);
  if (!bytes)
    return pairing_fail(
        PairingError::invalid_field(fmt::format("nearby pairing: {} base64url (not unpadded base64url)", member)));
  if (bytes->size() != N)
    return pairing_fail(
        PairingError::invalid_field(fmt::format("nearby pairing: {} must be {} bytes, got {}", member, N, bytes->size())));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

PairingResult<std::array<std::uint8_t, 32>> decode_hex_32(std::string_view member, std::string_view text) {
  auto bytes = encoding::from_hex(text);
  if (!bytes)
    return pairing_fail(PairingError::invalid_field(fmt::format("nearby pairing: {} hex (not hexadecimal)", member)));
  if (bytes->size() != 32)
    return pairing_fail(
        PairingError::invalid_field(fmt::format("nearby pairing: {} must be 32 bytes, got {}", member, bytes->size())));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return crypto::ct_equal(a, b); }

// One code point from UTF-8; an ill-formed byte reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  }
  len = 1;
  return 0xFFFD;
}

// Counts control characters, bidirectional formatting characters and Unicode spaces alike, so a
// peer's name can neither break a line nor reorder the text shown around it.
bool is_separator(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: break;
  }
  return c >= 0x2000 && c <= 0x200A;
}

NearbyPairAbort abort_line(const std::string& id, std::string_view reason) {
  return NearbyPairAbort{1, id, std::string(reason)};
}

}  // namespace

std::string_view state_name(EngineState s) {
  switch (s) {
    case EngineState::AwaitingAck: return "AwaitingAck";
    case EngineState::AwaitingHello: return "AwaitingHello";
    case EngineState::AckSent: return "AckSent";
    case EngineState::SasShown: return "SasShown";
    case EngineState::Verified: return "Verified";
    case EngineState::Aborted: return "Aborted";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new state is left out.
  return "Aborted";
}

// A separator is only remembered and is written when a visible character follows, so leading and
// trailing runs vanish: "  A \n B " becomes "A B". The limit counts code points, not bytes, so the
// result can be longer than 40 bytes.
std::string sanitize_peer_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && kept < 40;) {
    std::size_t len = 1;
    const char32_t c = next_code_point(text, i, len);
    i += len;
    if (is_separator(c)) {
      pending_space = kept > 0;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      // The joining space counts towards the 40 too. If it is the 40th, the character after it is
      // dropped.
      if (++kept == 40) break;
    }
    obs::journal::append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string device_id_of(std::span<const std::uint8_t, 32> device_pub) {
  return encoding::to_hex(crypto::sha256(device_pub));
}

// The order is signer first, other side second, so each side signs a different message and one
// side's signature does not verify as the other's. The parts have fixed sizes and need no
// separators: 24 label bytes + 16 + 32 + 32 + 16 + 32 = 152 bytes.
std::vector<std::uint8_t> eph_sig_message(std::span<const std::uint8_t, 16> pairing_id,
                                          std::span<const std::uint8_t, 32> signer_eph,
                                          std::span<const std::uint8_t, 32> other_eph,
                                          std::span<const std::uint8_t, 16> nonce,
                                          std::span<const std::uint8_t, 32> signer_tls_fp) {
  std::vector<std::uint8_t> out(kEphSigLabel.begin(), kEphSigLabel.end());
  out.reserve(out.size() + 16 + 32 + 32 + 16 + 32);
  for (auto part : {std::span<const std::uint8_t>(pairing_id), std::span<const std::uint8_t>(signer_eph),
                    std::span<const std::uint8_t>(other_eph), std::span<const std::uint8_t>(nonce),
                    std::span<const std::uint8_t>(signer_tls_fp)})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The fields go in by role, sender before receiver, not by own and peer. Both devices must keep
// this order, or their words and keys differ.
std::array<std::uint8_t, 32> transcript_hash(const TranscriptInputs& in) {
  return crypto::sha256({crypto::as_bytes(kPairLabel), in.sender_device, in.receiver_device, in.sender_eph,
                         in.receiver_eph, in.sender_tls, in.receiver_tls, in.nonce});
}

crypto::SecretKey32 derive_pairing_key(std::span<const std::uint8_t, 16> pairing_id, std::span<const std::uint8_t, 32> dh,
                                       std::span<const std::uint8_t, 32> transcript) {
  const auto prk = crypto::kdf::hkdf_extract(pairing_id, dh);
  // Label and transcript side by side: 21 + 32 = 53 bytes. Binding the transcript here gives
  // different keys if the two sides saw different identities, fingerprints or nonces.
  std::array<std::uint8_t, kPairLabel.size() + 32> info{};
  std::copy(kPairLabel.begin(), kPairLabel.end(), info.begin());
  std::copy(transcript.begin(), transcript.end(), info.begin() + kPairLabel.size());
  return crypto::kdf::hkdf_expand32(prk.span(), info);
}

// Checks the text only and accepts upper case. It compares character ranges directly, so the
// locale plays no part.
PairingResult<void> check_pairing_id_format(std::string_view text) {
  const bool ok = text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                  });
  if (!ok) return pairing_fail(PairingError::protocol_violation("nearby pairing: invalid pairingId format"));
  return {};
}

EngineSecrets EngineSecrets::random(crypto::RandomSource& source) {
  EngineSecrets s;
  // A failed fill ends the process, because going on would leave keys or ids at predictable
  // values.
  if (!source.fill(s.eph_secret.span()) || !source.fill(s.pairing_id) || !source.fill(s.nonce))
    pn::panic("OS CSPRNG must be available");
  return s;
}

// The role fixes the first state. The ephemeral secret is held in an optional because finish takes
// it out for its single use.
PairingEngine::PairingEngine(Role role, PairingMode mode, const LocalIdentity& me, EngineDeps deps,
                             EngineSecrets secrets)
    : role_(role),
      mode_(mode),
      state_(role == Role::Sender ? EngineState::AwaitingAck : EngineState::AwaitingHello),
      pairing_id_(secrets.pairing_id),
      pairing_id_text_(encoding::to_hex(secrets.pairing_id)),
      me_(me),
      deps_(std::move(deps)) {
  const auto kp = crypto::x25519_from_secret(secrets.eph_secret.span());
  own_eph_secret_ = kp.secret;
  own_eph_pub_ = kp.public_key;
  // Only the receiver chooses the nonce. A sender has none until stage_expected or the ack
  // supplies it.
  if (role == Role::Receiver) nonce_ = secrets.nonce;
  if (!deps_.counter) deps_.counter = &process_sas_counter();
}

// Qr is just the starting mode: on_hello replaces it with the mode the hello names, unless
// arm_quick_window has set QuickSend before.
PairingEngine PairingEngine::receiver(const LocalIdentity& me, EngineDeps deps, EngineSecrets secrets) {
  return PairingEngine(Role::Receiver, PairingMode::Qr, me, std::move(deps), std::move(secrets));
}

PairingEngine PairingEngine::sender(PairingMode mode, const LocalIdentity& me, EngineDeps deps, EngineSecrets secrets) {
  PairingEngine e(Role::Sender, mode, me, std::move(deps), std::move(secrets));
  // Marks the hello as not yet taken for sending. take_pending_hello or an accepted ack clears it,
  // and cancel reads it to decide whether the peer could know of this pairing.
  e.hello_pending_ = true;
  return e;
}

// Must run before the ack arrives in the modes other than Sas, since on_ack aborts there when
// nothing is staged. The values are stored twice: the expected_ copies are compared with the ack,
// while the peer_ copies make the peer's device id available before any reply. Without eph_pub the
// ack's ephemeral key is not compared.
void PairingEngine::stage_expected(const crypto::PublicKey32& device_pub, const std::array<std::uint8_t, 32>& tls_fp,
                                   const std::array<std::uint8_t, 16>& nonce, std::optional<crypto::PublicKey32> eph_pub) {
  expected_device_pub_ = device_pub;
  expected_tls_fp_ = tls_fp;
  expected_nonce_ = nonce;
  expected_eph_pub_ = eph_pub;
  peer_device_pub_ = device_pub;
  peer_tls_fp_ = tls_fp;
  nonce_ = nonce;
}

NearbyPairHello PairingEngine::hello() const {
  NearbyPairHello h;
  h.pairing_id = pairing_id_text_;
  h.s_eph_pub = encoding::base64url_encode(own_eph_pub_);
  h.s_device_pub = encoding::base64url_encode(me_.device_pub);
  h.s_tls_cert_fp = encoding::to_hex(me_.tls_fp);
  h.name = me_.name;
  h.device_type = me_.device_type;
  h.mode = std::string(mode_text(mode_));
  h.quick_proof = quick_proof_;
  return h;
}

// Gives the hello out once; later calls return nothing, whereas hello() can build it again at any
// time.
std::optional<NearbyPairHello> PairingEngine::take_pending_hello() {
  if (!hello_pending_) return std::nullopt;
  hello_pending_ = false;
  return hello();
}

std::optional<std::string> PairingEngine::peer_device_id() const {
  if (!peer_device_pub_) return std::nullopt;
  return device_id_of(*peer_device_pub_);
}

std::string PairingEngine::counter_key() const {
  // Counted per peer device; before the peer's key is known, per pairing id.
  if (auto id = peer_device_id()) return *id;
  return pairing_id_text_;
}

PairingResult<Outputs> PairingEngine::handle(const NearbyPairingMessage& message) {
  // A late or repeated message cannot change a finished pairing; it yields no output and no error.
  if (terminal()) return Outputs{};
  return std::visit(
      [&](const auto& m) -> PairingResult<Outputs> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, NearbyPairHello>) return on_hello(m);
        if constexpr (std::is_same_v<M, NearbyPairAck>) return on_ack(m);
        if constexpr (std::is_same_v<M, NearbyPairEphSig>) return on_eph_sig(m);
        if constexpr (std::is_same_v<M, NearbyPairConfirm>) return on_confirm(m);
        if constexpr (std::is_same_v<M, NearbyPairAbort>) {
          on_abort(m);
          return Outputs{};
        }
      },
      message);
}

// Ends the pairing but returns a normal result, so the caller sends the abort line instead of
// treating it as an error. The listener gets the detailed error, while the peer gets only the
// short reason.
Outputs PairingEngine::abort_local(const PairingError& error, std::string_view reason) {
  peer_tls_fp_.reset();
  enter(EngineState::Aborted);
  abort_reason_ = parse_abort_reason(reason);
  tell([&](PairingListener& l) { l.on_failed(pairing_id_text_, error.to_pn_error()); });
  return Outputs{abort_line(pairing_id_text_, reason)};
}

// Does the key agreement just to see whether it is refused, and throws the result away; finish
// repeats it for the real key. It needs own_eph_secret_, so it must run before finish takes the
// secret.
PairingResult<void> PairingEngine::zero_check(const crypto::PublicKey32& peer_eph) {
  auto dh = crypto::x25519(own_eph_secret_->span(), peer_eph);
  if (!dh) return pairing_fail(PairingError::verification("nearby pairing: low-order X25519 point (all-zero shared secret)"));
  return {};
}

// Both sides must arrive at the same hash, so own and peer values are placed by role: our device
// key goes into sender_device on the sender and into receiver_device on the receiver. The peer's
// device key, ephemeral key, fingerprint and the nonce must be set before the call, as they are
// read without a check.
void PairingEngine::compute_transcript() {
  TranscriptInputs in;
  const bool sender = role_ == Role::Sender;
  in.sender_device = sender ? me_.device_pub : *peer_device_pub_;
  in.receiver_device = sender ? *peer_device_pub_ : me_.device_pub;
  in.sender_eph = sender ? own_eph_pub_ : *peer_eph_pub_;
  in.receiver_eph = sender ? *peer_eph_pub_ : own_eph_pub_;
  in.sender_tls = sender ? me_.tls_fp : *peer_tls_fp_;
  in.receiver_tls = sender ? *peer_tls_fp_ : me_.tls_fp;
  in.nonce = *nonce_;
  transcript_ = transcript_hash(in);
}

// Qr does not ask for words, as there the sender compares the ack with the scanned values instead.
// QuickSend asks only when either side demanded it.
bool PairingEngine::needs_words() const {
  return mode_ == PairingMode::Sas || (mode_ == PairingMode::QuickSend && words_required_);
}

// Needs the transcript, from which the words come. Sas hands them to the listener, while QuickSend
// keeps them in words_ for take_quick_words and leaves the listener alone.
void PairingEngine::words_ready() {
  state_ = EngineState::SasShown;
  // The words go out once, even if this is called again.
  if (words_announced_) return;
  words_announced_ = true;
  auto words = bip39_words(sas_words(*transcript_));
  if (mode_ == PairingMode::Sas) {
    const auto peer = *peer_device_id();
    log::info(log_targets::svc_pairing, {{"pairing_id", pairing_id_text_}, {"peer", peer.substr(0, 16)}},
              "SAS ready (peer eph_sig verified)");
    tell([&](PairingListener& l) { l.on_sas_ready(pairing_id_text_, peer, words); });
  } else {
    words_ = std::move(words);
    log::info("pn::svc::quick_share", {{"pairing_id", pairing_id_text_}},
              "SAS ready (peer eph_sig verified, window reached by a typed code)");
  }
}

PairingResult<Outputs> PairingEngine::on_hello(const NearbyPairHello& m) {
  if (role_ != Role::Receiver)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: hello on sender side"));
  // A repeated hello is ignored once one was accepted, so it cannot swap the peer's keys in the
  // middle of a pairing.
  if (state_ != EngineState::AwaitingHello) return Outputs{};
  auto id = encoding::from_hex(m.pairing_id);
  if (!id)
    return pairing_fail(PairingError::invalid_field("nearby pairing: pairingId hex (not hexadecimal)"));
  if (id->size() != 16)
    return pairing_fail(
        PairingError::invalid_field(fmt::format("nearby pairing: pairingId must be 16 bytes, got {}", id->size())));
  std::copy(id->begin(), id->end(), pairing_id_.begin());
  // The id is kept as the sender spelled it. Later messages are compared with this text exactly,
  // so a change of letter case counts as a mismatch, while signatures and key derivation use the
  // 16 decoded bytes.
  pairing_id_text_ = m.pairing_id;
  // An armed window does not let the peer choose the mode: another mode in the hello aborts.
  // Otherwise the hello decides.
  if (mode_ == PairingMode::QuickSend) {
    if (m.mode != mode_text(PairingMode::QuickSend)) {
      auto shown = sanitize_peer_text(m.mode).substr(0, 24);
      return abort_local(PairingError::verification(
                             fmt::format("quick share: hello mode `{}` does not match the armed window", shown)),
                         "bad-eph-sig");
    }
  } else {
    auto mode = parse_mode(m.mode);
    if (!mode) return pairing_fail(mode.error());
    mode_ = *mode;
  }
  auto eph = decode_b64<32>("sEphPub", m.s_eph_pub);
  if (!eph) return pairing_fail(eph.error());
  auto dev = decode_b64<32>("sDevicePub", m.s_device_pub);
  if (!dev) return pairing_fail(dev.error());
  auto tls = decode_hex_32("sTlsCertFp", m.s_tls_cert_fp);
  if (!tls) return pairing_fail(tls.error());
  // Comes before anything is stored or signed, so an ephemeral key that yields an all-zero secret
  // gets no signature from this device.
  if (auto z = zero_check(*eph); !z) return abort_local(z.error(), "zero-check");
  // These are still only the sender's claims. on_eph_sig checks that the sender holds the device
  // key.
  peer_device_pub_ = *dev;
  peer_eph_pub_ = *eph;
  peer_tls_fp_ = *tls;
  peer_name_ = sanitize_peer_text(m.name);
  peer_device_type_ = sanitize_peer_text(m.device_type);

  // Covers both ephemeral keys, the nonce and our TLS fingerprint, so the signature fits this
  // pairing alone. nonce_ is set here because the constructor fills it for a receiver.
  const auto sig = crypto::ed25519_sign(me_.device_seed.span(),
                                        eph_sig_message(pairing_id_, own_eph_pub_, *eph, *nonce_, me_.tls_fp));
  NearbyPairAck ack;
  ack.pairing_id = m.pairing_id;
  ack.r_eph_pub = encoding::base64url_encode(own_eph_pub_);
  ack.r_device_pub = encoding::base64url_encode(me_.device_pub);
  ack.r_tls_cert_fp = encoding::to_hex(me_.tls_fp);
  ack.name = me_.name;
  ack.device_type = me_.device_type;
  ack.pairing_nonce = encoding::base64url_encode(*nonce_);
  ack.r_eph_sig = encoding::base64url_encode(sig);
  // Tells the sender to show words as well. Both sides must agree on this, or one would finish
  // while the other waits for a confirmation.
  ack.sas_required = mode_ == PairingMode::QuickSend && words_required_;
  state_ = EngineState::AckSent;
  return Outputs{std::move(ack)};
}

PairingResult<Outputs> PairingEngine::on_ack(const NearbyPairAck& m) {
  if (role_ != Role::Sender)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: ack on receiver side"));
  if (m.pairing_id != pairing_id_text_)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: ack pairingId mismatch"));
  // The role and id checks come first, so an ack for another pairing is an error while a repeated
  // one is silently ignored.
  if (state_ != EngineState::AwaitingAck) return Outputs{};
  auto eph = decode_b64<32>("rEphPub", m.r_eph_pub);
  if (!eph) return pairing_fail(eph.error());
  auto dev = decode_b64<32>("rDevicePub", m.r_device_pub);
  if (!dev) return pairing_fail(dev.error());
  auto tls = decode_hex_32("rTlsCertFp", m.r_tls_cert_fp);
  if (!tls) return pairing_fail(tls.error());
  auto nonce = decode_b64<16>("pairingNonce", m.pairing_nonce);
  if (!nonce) return pairing_fail(nonce.error());
  auto sig = decode_b64<64>("rEphSig", m.r_eph_sig);
  if (!sig) return pairing_fail(sig.error());

  if (mode_ == PairingMode::Sas) {
    // With an advertised id, the key in the ack must hash to the device the user picked. Without
    // one the key is taken as sent, and the comparison of the words has to reveal a wrong peer.
    if (advertised_device_id_ && device_id_of(*dev) != *advertised_device_id_)
      return abort_local(PairingError::verification("nearby pairing: ack deviceId != advertised deviceId"),
                         "bad-eph-sig");
    peer_device_pub_ = *dev;
    peer_tls_fp_ = *tls;
    nonce_ = *nonce;
  } else {
    // A value that was not staged makes this false, so a forgotten stage_expected ends in an abort
    // and not in accepting an unknown peer. Only the ephemeral key may be absent.
    const bool match = expected_device_pub_ && expected_tls_fp_ && expected_nonce_ &&
                       same(*expected_device_pub_, *dev) && same(*expected_tls_fp_, *tls) &&
                       same(*expected_nonce_, *nonce) && (!expected_eph_pub_ || same(*expected_eph_pub_, *eph));
    if (!match)
      return abort_local(PairingError::verification("nearby pairing: ack does not byte-match the scanned QR"),
                         "bad-eph-sig");
  }
  peer_eph_pub_ = *eph;
  peer_name_ = sanitize_peer_text(m.name);
  peer_device_type_ = sanitize_peer_text(m.device_type);
  if (auto z = zero_check(*eph); !z) return abort_local(z.error(), "zero-check");
  // The receiver signed its own ephemeral key first, so here the peer's key comes before ours.
  // Swapping them makes every genuine ack fail.
  if (!crypto::ed25519_verify(*peer_device_pub_, eph_sig_message(pairing_id_, *eph, own_eph_pub_, *nonce_, *peer_tls_fp_),
                              *sig))
    return abort_local(PairingError::verification("nearby pairing: R_ephSig verify failed"), "bad-eph-sig");
  // Runs only after the signature holds, and needs the peer values stored above. Words and key
  // both derive from it.
  compute_transcript();
  const auto own_sig = crypto::ed25519_sign(me_.device_seed.span(),
                                            eph_sig_message(pairing_id_, own_eph_pub_, *eph, *nonce_, me_.tls_fp));
  hello_pending_ = false;
  Outputs out{NearbyPairEphSig{1, pairing_id_text_, encoding::base64url_encode(own_sig)}};
  // The peer can switch the words on but not off: false here and true in the ack gives true, and
  // true here stays true whatever the ack says.
  if (mode_ == PairingMode::QuickSend) words_required_ = words_required_ || m.sas_required;
  if (needs_words()) {
    words_ready();
    return out;
  }
  // Without words the sender is already Verified when its signature is handed back for sending. If
  // finish fails, the error replaces the signature and nothing goes out.
  if (auto f = finish(); !f) return pairing_fail(f.error());
  return out;
}

PairingResult<Outputs> PairingEngine::on_eph_sig(const NearbyPairEphSig& m) {
  if (role_ != Role::Receiver)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: eph-sig on sender side"));
  if (m.pairing_id != pairing_id_text_)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: eph-sig pairingId mismatch"));
  // Only valid after our ack. A second signature arrives in SasShown or later and is ignored.
  if (state_ != EngineState::AckSent) return Outputs{};
  auto sig = decode_b64<64>("sEphSig", m.s_eph_sig);
  if (!sig) return pairing_fail(sig.error());
  // The sender is the signer, so its ephemeral key and fingerprint are used, with our key second.
  // Success proves that it holds the device key from its hello.
  if (!crypto::ed25519_verify(*peer_device_pub_,
                              eph_sig_message(pairing_id_, *peer_eph_pub_, own_eph_pub_, *nonce_, *peer_tls_fp_), *sig))
    return abort_local(PairingError::verification("nearby pairing: S_ephSig verify failed"), "bad-eph-sig");
  compute_transcript();
  if (needs_words()) {
    words_ready();
    return Outputs{};
  }
  if (auto f = finish(); !f) return pairing_fail(f.error());
  return Outputs{};
}

PairingResult<Outputs> PairingEngine::on_confirm(const NearbyPairConfirm& m) {
  // A confirm that comes before the words are ready is dropped, not remembered. The receiver must
  // therefore get the sender's signature before the sender's confirm.
  if (state_ != EngineState::SasShown || mode_ == PairingMode::Qr) return Outputs{};
  if (!m.sas_ok) {
    // A mismatch reported by the peer counts towards the lockout just like one found here. It is
    // recorded before the abort.
    deps_.counter->record(counter_key(), now_ms());
    return abort_local(PairingError::verification("nearby pairing: peer reported SAS mismatch"), "sas-mismatch");
  }
  if (peer_confirmed_) return Outputs{};
  peer_confirmed_ = true;
  if (auto f = finish_if_confirmed(); !f) return pairing_fail(f.error());
  return Outputs{};
}

// Sends nothing back and does not call the listener; the outcome can be read from state,
// abort_reason and the ended flag.
void PairingEngine::on_abort(const NearbyPairAbort& m) {
  abort_reason_ = parse_abort_reason(m.reason);
  peer_tls_fp_.reset();
  enter(EngineState::Aborted);
}

// Called after either confirmation, so the order in which the two arrive does not matter; the
// second one completes the pairing.
PairingResult<void> PairingEngine::finish_if_confirmed() {
  if (state_ == EngineState::SasShown && local_confirmed_ && peer_confirmed_) return finish();
  return {};
}

// Needs the transcript, the peer's keys and the unused ephemeral secret. A call after success does
// nothing.
PairingResult<void> PairingEngine::finish() {
  if (state_ == EngineState::Verified) return {};
  if (!transcript_) return pairing_fail(PairingError::protocol_violation("nearby pairing: transcript missing at VERIFIED"));
  if (!own_eph_secret_)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: ephemeral already consumed"));
  if (!peer_device_pub_ || !peer_eph_pub_ || !peer_tls_fp_) pn::panic("pairing completion without the peer's keys");
  // Takes the secret out of the engine, so it serves one key derivation only. If a later step
  // fails, another call reports it as consumed.
  const auto secret = std::exchange(own_eph_secret_, std::nullopt);
  auto dh = crypto::x25519(secret->span(), *peer_eph_pub_);
  if (!dh) return pairing_fail(PairingError::verification("nearby pairing: low-order X25519 point (all-zero shared secret)"));
  const auto key = derive_pairing_key(pairing_id_, dh->span(), *transcript_);
  PairingRecord record;
  record.peer_name = peer_name_;
  record.peer_device_type = peer_device_type_;
  record.pairing_id = pairing_id_;
  record.peer_device_pub = *peer_device_pub_;
  record.peer_eph_pub = *peer_eph_pub_;
  record.own_eph_pub = own_eph_pub_;
  record.peer_tls_cert_fp = *peer_tls_fp_;
  record.transcript_hash = *transcript_;
  std::copy(key.span().begin(), key.span().end(), record.pairing_key.begin());
  // The hook gets the record before the state turns Verified and before the listener hears of it,
  // so what it does with the record is done by then. It must come before the move in the next
  // step, which empties the record.
  if (record_hook_) record_hook_(record);
  completed_ = std::move(record);
  enter(EngineState::Verified);
  const auto peer = *peer_device_id();
  // A completed pairing wipes the peer's earlier mismatches, so they do not add up across
  // successful pairings.
  deps_.counter->clear(peer);
  tell([&](PairingListener& l) {
    l.on_verified(pairing_id_text_, peer);
    l.on_state_changed(peer, PairingState::Paired);
  });
  return {};
}

PairingResult<std::optional<NearbyPairingMessage>> PairingEngine::confirm_sas(std::string_view pairing_id,
                                                                             const std::vector<std::string>& words) {
  using Out = std::optional<NearbyPairingMessage>;
  if (pairing_id != pairing_id_text_)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: confirm_sas pairing_id mismatch"));
  const bool gate_open = state_ == EngineState::SasShown && mode_ != PairingMode::Qr;
  // Checked before the words are compared, so a peer at the limit is refused even when the words
  // are right. The count outlives this engine because it is kept in the shared counter under the
  // peer's device id.
  if (gate_open && deps_.counter->count(counter_key(), now_ms()) >= kSasLockoutAfter) {
    tell([&](PairingListener& l) {
      l.on_failed(pairing_id_text_,
                  PairingError::verification("nearby pairing: locked out (3 SAS mismatches)").to_pn_error());
    });
    peer_tls_fp_.reset();
    enter(EngineState::Aborted);
    abort_reason_ = PairingAbortReason::Lockout;
    return Out{abort_line(pairing_id_text_, "lockout")};
  }
  // Calls made too early or in a mode without words are errors and leave the pairing running; they
  // do not count as mismatches.
  if (mode_ == PairingMode::Sas && state_ != EngineState::SasShown)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: confirm_sas before SAS ready"));
  if (!gate_open)
    return pairing_fail(PairingError::protocol_violation("nearby pairing: confirm_sas on a lane with no SAS gate"));
  if (!transcript_) return pairing_fail(PairingError::protocol_violation("nearby pairing: SAS not computed"));
  // Computed afresh from the transcript, because words_ is empty in Sas mode and after
  // take_quick_words.
  const auto expected = bip39_words(sas_words(*transcript_));
  if (words == expected) {
    // A repeated confirmation sends no second line.
    if (local_confirmed_) return Out{};
    local_confirmed_ = true;
    NearbyPairingMessage line = NearbyPairConfirm{1, pairing_id_text_, true};
    // If the peer confirmed first, this completes the pairing now. Otherwise the state stays
    // SasShown and the listener is told that we are waiting for the peer.
    if (auto f = finish_if_confirmed(); !f) return pairing_fail(f.error());
    if (state_ != EngineState::Verified) {
      if (auto peer = peer_device_id()) tell([&](PairingListener& l) { l.on_waiting(pairing_id_text_, *peer); });
    }
    return Out{std::move(line)};
  }
  // Wrong words end this pairing at once; a new try needs a new engine. With a limit of 3, as the
  // messages say, counts 1 and 2 give "sas-mismatch" and count 3 gives "lockout".
  const auto n = deps_.counter->record(counter_key(), now_ms());
  peer_tls_fp_.reset();
  enter(EngineState::Aborted);
  if (n < kSasLockoutAfter) {
    abort_reason_ = PairingAbortReason::SasMismatch;
    tell([&](PairingListener& l) {
      l.on_failed(pairing_id_text_, PairingError::verification("nearby pairing: SAS mismatch").to_pn_error());
    });
    return Out{abort_line(pairing_id_text_, "sas-mismatch")};
  }
  abort_reason_ = PairingAbortReason::Lockout;
  tell([&](PairingListener& l) {
    l.on_failed(pairing_id_text_,
                PairingError::verification("nearby pairing: locked out after 3 SAS mismatches").to_pn_error());
  });
  return Out{abort_line(pairing_id_text_, "lockout")};
}

std::optional<NearbyPairingMessage> PairingEngine::cancel(std::string_view pairing_id) {
  if (pairing_id != pairing_id_text_ || terminal()) return std::nullopt;
  // The peer stays untold only while a sender still holds its hello and has no peer key. Once the
  // hello is taken, or a scanned link was staged, the abort line is returned. A receiver has no
  // pending hello, so it gets the line even in AwaitingHello.
  const bool tell_peer =
      static_cast<int>(state_) > static_cast<int>(EngineState::AwaitingHello) || peer_device_pub_ || !hello_pending_;
  peer_tls_fp_.reset();
  enter(EngineState::Aborted);
  abort_reason_ = PairingAbortReason::Cancel;
  tell([&](PairingListener& l) { l.on_failed(pairing_id_text_, PairingError::cancelled().to_pn_error()); });
  if (!tell_peer) return std::nullopt;
  return NearbyPairingMessage(abort_line(pairing_id_text_, "cancel"));
}

// Produces no abort line and leaves abort_reason empty, which sets it apart from the other ways to
// end. In QuickSend it returns false without calling the listener, so the caller has to report the
// failure itself.
bool PairingEngine::fail(const PairingError& error) {
  if (terminal()) return false;
  peer_tls_fp_.reset();
  enter(EngineState::Aborted);
  if (mode_ == PairingMode::QuickSend) return false;
  const bool told = deps_.listener != nullptr;
  tell([&](PairingListener& l) { l.on_failed(pairing_id_text_, error.to_pn_error()); });
  return told;
}

}  // namespace pn::pairing
