#pragma once
// CertBody: the CBOR body of an account-signed device certificate. The
// account key signs exactly the bytes to_cbor() writes; the reader accepts
// only a map of the six known keys.

#include <cstdint>
#include <string>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"

namespace pn {

struct CertBody {
  std::uint8_t v = 1;                // format version
  crypto::PublicKey32 aid{};         // the account's Ed25519 public key
  crypto::PublicKey32 did{};         // the device's Ed25519 public key
  std::string name;                  // display name, UTF-8
  std::string type;                  // device type, UTF-8
  std::int64_t enrolled = 0;         // Unix milliseconds when the device was enrolled

  // A six-entry map in the order v, aid, did, name, type, enrolled (also the
  // deterministic order), every head in its shortest form.
  crypto::Bytes to_cbor() const;
  // Any key order; a repeated key keeps its later value. Failures are
  // Protocol errors with the reader's texts.
  static Result<CertBody> from_cbor(crypto::ByteView bytes);

  friend bool operator==(const CertBody&, const CertBody&) = default;
};

}  // namespace pn
