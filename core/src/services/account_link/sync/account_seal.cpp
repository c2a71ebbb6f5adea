/*
 * Turns a JSON value into an encrypted text object and back. Sealing and opening both derive the
 * key from label and seed and rebuild the associated data from label and field, so all three must
 * match on both sides. Neither key nor associated data is stored in the blob; only the nonce
 * travels with it.
 */
#include "services/account_link/sync/account_seal.hpp"

#include <array>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"

namespace pn::account_seal {

// The label goes into the expand step, so one seed gives group and avatar values different keys.
crypto::SecretKey32 derive_key(const SealLabel& label, Seed seed) {
  const std::array<std::uint8_t, 32> no_salt{};
  const crypto::SecretKey32 prk = crypto::kdf::hkdf_extract(no_salt, seed);
  return crypto::kdf::hkdf_expand32(prk.span(), label.label);
}

crypto::Bytes associated_data(const SealLabel& label, std::string_view field) {
  crypto::Bytes aad(label.label.begin(), label.label.end());
  // The zero byte marks where the label ends. Without it, label "a" with field "bc" and label "ab"
  // with field "c" would both give "abc".
  aad.push_back(0);
  aad.insert(aad.end(), field.begin(), field.end());
  return aad;
}

bool is_sealed(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("s");
  return it != value.end() && it->is_string();
}

Result<nlohmann::ordered_json> seal_value(const SealLabel& label, std::string_view field,
                                          const nlohmann::ordered_json& value, Seed seed,
                                          crypto::RandomSource& random) {
  const std::string plaintext = value.dump();
  auto nonce = crypto::random_array<crypto::aead::kNonceLen>(random);
  if (!nonce) return fail(ErrorKind::Internal, "{}: csprng: {}", label.context, nonce.error());
  const crypto::SecretKey32 key = derive_key(label, seed);
  const crypto::Bytes aad = associated_data(label, field);
  crypto::Bytes sealed = crypto::aead::seal(key.span(), *nonce, aad, crypto::as_bytes(plaintext));
  // The nonce goes first because open_value() cuts it off the front.
  crypto::Bytes blob(nonce->begin(), nonce->end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return nlohmann::ordered_json{{"s", encoding::base64_encode(blob)}};
}

Result<nlohmann::ordered_json> open_value(const SealLabel& label, std::string_view field,
                                          const nlohmann::ordered_json& value, Seed seed) {
  if (!is_sealed(value)) return fail(ErrorKind::CertInvalid, "{}: not a sealed value", label.context);
  const std::string& text = value.at("s").get_ref<const std::string&>();
  // Checked before decoding to bound the work: 32768 characters decode to at most 24576 bytes.
  if (text.size() > label.max_sealed_chars)
    return fail(ErrorKind::CertInvalid, "{}: sealed value is {} chars", label.context, text.size());
  auto blob = encoding::base64_decode(text);
  if (!blob) return fail(ErrorKind::CertInvalid, "{}: base64: not canonical standard base64", label.context);
  // Must come before first(), which requires at least that many bytes.
  if (blob->size() <= crypto::aead::kNonceLen)
    return fail(ErrorKind::CertInvalid, "{}: blob is {} bytes", label.context, blob->size());
  const crypto::SecretKey32 key = derive_key(label, seed);
  const crypto::Bytes aad = associated_data(label, field);
  const std::span<const std::uint8_t> all(*blob);
  auto plain = crypto::aead::open(key.span(), all.first<crypto::aead::kNonceLen>(), aad,
                                  all.subspan(crypto::aead::kNonceLen));
  if (!plain) return fail(ErrorKind::VerificationFailed, "AEAD open failed");
  const std::string_view text_plain(reinterpret_cast<const char*>(plain->data()), plain->size());
  // With exceptions off, bad JSON yields a discarded value, tested next.
  auto parsed = nlohmann::ordered_json::parse(text_plain, nullptr, false);
  if (parsed.is_discarded())
    return fail(ErrorKind::CertInvalid, "{}: plaintext json: not a JSON document", label.context);
  return parsed;
}

}  // namespace pn::account_seal
