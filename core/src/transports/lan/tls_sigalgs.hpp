#pragma once
// The signature schemes both ends of the data plane offer.

namespace pn::transports::lan {

inline constexpr const char* kDataPlaneSigalgs =
    "ECDSA+SHA256:ECDSA+SHA384:ed25519:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";

}  // namespace pn::transports::lan
