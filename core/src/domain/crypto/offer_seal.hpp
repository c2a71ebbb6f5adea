#pragma once
// A transfer offer's description sealed to the recipient account's key: an
// ephemeral X25519 agreement with the account key taken to Curve25519,
// HKDF-SHA256 and ChaCha20-Poly1305. Any device holding the account's seed
// opens it. Blob: ephemeral public key (32) ‖ ciphertext ‖ tag (16).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/codec.hpp"

namespace pn::offer_seal {

inline constexpr std::string_view kLabel = "pellun/transfer-offer/v1";
inline constexpr std::size_t kMinBlob = 48;

struct PlainFile {
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const PlainFile&, const PlainFile&) = default;
};

struct PlainGroup {
  std::string id;
  std::string name;
  friend bool operator==(const PlainGroup&, const PlainGroup&) = default;
};

struct OfferPlaintext {
  std::vector<PlainFile> files;
  std::string sender_device_id;
  std::string session_hint;
  std::optional<std::string> target_device;
  std::optional<PlainGroup> group;
  friend bool operator==(const OfferPlaintext&, const OfferPlaintext&) = default;
};

// Compact JSON, members in their order, the two optional ones only when set.
std::string write_plaintext(const OfferPlaintext& plain);
// An object in any order or the array of five values (the last two may be
// left off); Protocol "offer decode: {reader's text}".
Result<OfferPlaintext> read_plaintext(std::string_view text);

// The account's Ed25519 key as a Curve25519 u-coordinate (RFC 7748). Any
// point that decodes is taken, small-order ones too: those fail later at the
// agreement. CertInvalid "offer seal: bad account pubkey: {}".
Result<crypto::PublicKey32> account_pub_to_x25519(const crypto::PublicKey32& account_pub);

// The first 32 bytes of SHA-512.
crypto::SecretKey32 sha512_first_half(std::span<const std::uint8_t, 32> bytes);

// Seals to the recipient account's Ed25519 public key; a fresh ephemeral key
// every call. CertInvalid for a key that is no point, or "low-order X25519
// point".
Result<std::vector<std::uint8_t>> seal_offer_payload(const crypto::PublicKey32& account_pub,
                                                     crypto::ByteView plaintext, crypto::RandomSource& random = crypto::os_random());
// Opens with this account's Ed25519 seed: CertInvalid "account-sealed blob
// too short" under 48 bytes, "low-order X25519 point", VerificationFailed
// "AEAD open failed".
Result<crypto::SecretBytes> open_offer_payload(std::span<const std::uint8_t, 32> account_seed, crypto::ByteView blob);

}  // namespace pn::offer_seal

namespace pn::record {

template <>
struct Describe<offer_seal::PlainFile> {
  static constexpr auto record = make_record<offer_seal::PlainFile>(
      "OfferFile", required("name", &offer_seal::PlainFile::name), required("size", &offer_seal::PlainFile::size));
};

template <>
struct Describe<offer_seal::PlainGroup> {
  static constexpr auto record = make_record<offer_seal::PlainGroup>(
      "GroupTag", required("id", &offer_seal::PlainGroup::id), required("name", &offer_seal::PlainGroup::name));
};

template <>
struct Describe<offer_seal::OfferPlaintext> {
  static constexpr auto record = make_record<offer_seal::OfferPlaintext>(
      "OfferPlaintext", required("files", &offer_seal::OfferPlaintext::files),
      required("sender_device_id", &offer_seal::OfferPlaintext::sender_device_id),
      required("session_hint", &offer_seal::OfferPlaintext::session_hint),
      optional_omitted("target_device", &offer_seal::OfferPlaintext::target_device),
      optional_omitted("group", &offer_seal::OfferPlaintext::group));
};

}  // namespace pn::record
