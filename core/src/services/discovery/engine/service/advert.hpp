#pragma once
// The signed account advert: one compact JSON datagram carrying this
// device's account certificate and a device-key signature over the account
// key and a timestamp, so that a device of the same account can check it
// without a server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/record/record.hpp"
#include "identity/cert/device_cert.hpp"
#include "ports/discovery_listener.hpp"

namespace pn::discovery {

inline constexpr std::string_view kAdvertLabel = "pellun/advert/v1";
inline constexpr std::uint16_t kEnrollPort = 53319;
inline constexpr std::uint16_t kControlPort = 53318;
inline constexpr std::int64_t kFreshPastMs = 120'000;
inline constexpr std::int64_t kFreshFutureMs = 30'000;
inline constexpr std::size_t kReplayKeep = 255;

struct DiscoveryAdvert {
  std::string account_id;
  std::string cert;            // base64url: u32 BE length, CertBody, 64-byte account signature
  std::string membership_sig;  // base64url of the device-key signature
  std::int64_t nonce_ts = 0;
  std::uint16_t enroll_port = kEnrollPort;
  std::optional<std::string> enroll_offer;
  std::string fingerprint;
  std::string protocol = "https";
};

// This device's certificate, replaced in place when it is re-signed.
using CertHolder = Mutex<SignedCertBody>;

// label || account key || nonce_ts (8 bytes, big-endian).
crypto::Bytes signature_input(const crypto::PublicKey32& account_pub, std::int64_t nonce_ts);

std::string cert_envelope_encode(const SignedCertBody& cert);
// Protocol "advert cert base64 decode: {}", "advert cert too short",
// "advert cert length mismatch: expected {} got {}".
Result<SignedCertBody> cert_envelope_decode(std::string_view text);

// The advert's JSON datagram; Protocol "build_advert: malformed cert body: {}".
Result<std::string> build_advert(const std::string& account_id, const std::string& fingerprint,
                                 const SignedCertBody& cert, const crypto::SecretKey32& signing_seed,
                                 std::int64_t nonce_ts);

// Protocol "parse_advert: {}"; the object in any key order, or the array of
// its eight values.
Result<DiscoveryAdvert> parse_advert(std::string_view bytes);

// (device id, nonce_ts) pairs already accepted; bounded after every prune.
struct AdvertReplayGuard {
  struct Entry {
    std::string device_id;
    std::int64_t nonce_ts;
    bool operator==(const Entry&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Entry& e) const {
      return std::hash<std::string>{}(e.device_id) ^ (std::hash<std::int64_t>{}(e.nonce_ts) * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::unordered_set<Entry, Hash> seen;
  void prune(std::int64_t now_ms);
};
using SharedReplayGuard = std::shared_ptr<Mutex<AdvertReplayGuard>>;

struct Validated {
  std::string device_id;
  SignedCertBody cert;
};

// Every check of a received advert, in order; the replay guard is held from
// the certificate check to the replay decision.
Result<Validated> validate_advert(const DiscoveryAdvert& advert, const crypto::PublicKey32& account_pub,
                                  const std::string& own_fingerprint, Mutex<AdvertReplayGuard>& guard,
                                  std::int64_t now_ms);

}  // namespace pn::discovery

namespace pn::record {
template <>
struct Describe<discovery::DiscoveryAdvert> {
  using A = discovery::DiscoveryAdvert;
  static constexpr auto record = make_record<A>(
      "DiscoveryAdvert", required("accountId", &A::account_id), required("cert", &A::cert),
      required("membershipSig", &A::membership_sig), required("nonceTs", &A::nonce_ts),
      required("enrollPort", &A::enroll_port), optional_omitted("enrollOffer", &A::enroll_offer),
      required("fingerprint", &A::fingerprint), required("protocol", &A::protocol));
};
}  // namespace pn::record
