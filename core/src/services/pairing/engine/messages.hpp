/*
 * Defines the pairing messages as plain structs, the variant that holds one of them, and the
 * Describe records that tie each struct member to its JSON key. The reader and the writer both
 * work from these records, so a new field needs a struct member and an entry in the matching
 * record. A new kind also needs a place in the variant and, at the same position, in the type
 * table of the codec. Modes and abort reasons are enums here but travel as texts, converted by the
 * functions declared beside them.
 */
#pragma once
// The nearby pairing messages: five kinds of one-line JSON objects with
// "type" first. Keys, nonces and signatures travel as unpadded base64url
// texts, fingerprints and pairing ids as hexadecimal; the line codec keeps
// them as texts and the handshake decodes and checks them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "domain/record/codec.hpp"
#include "services/pairing/engine/pairing_error.hpp"

namespace pn::pairing {

// The texts are held as received: the record checks that they are present and are strings, not
// that they decode to a key or a fingerprint.
struct NearbyPairHello {
  // Stays 1 when the line has no "v". The codec stores whatever number is given, so a reader that
  // cares about the version has to compare it.
  std::uint32_t v = 1;
  std::string pairing_id;
  std::string s_eph_pub;
  std::string s_device_pub;
  std::string s_tls_cert_fp;
  std::string name;
  std::string device_type;
  // Kept as text, so an unknown mode still decodes and comes to light only when parse_mode is
  // called on it.
  std::string mode;
  // Without a value the key is left out of the line altogether.
  std::optional<std::string> quick_proof;
  friend bool operator==(const NearbyPairHello&, const NearbyPairHello&) = default;
};

struct NearbyPairAck {
  std::uint32_t v = 1;
  std::string pairing_id;
  std::string r_eph_pub;
  std::string r_device_pub;
  std::string r_tls_cert_fp;
  std::string name;
  std::string device_type;
  std::string pairing_nonce;
  std::string r_eph_sig;
  // False is expressed by leaving the key out, and a line without it reads as false.
  bool sas_required = false;
  friend bool operator==(const NearbyPairAck&, const NearbyPairAck&) = default;
};

// Carries the same pairing id member as the other kinds, which lets a receiver match it to the
// exchange it belongs to.
struct NearbyPairEphSig {
  std::uint32_t v = 1;
  std::string pairing_id;
  std::string s_eph_sig;
  friend bool operator==(const NearbyPairEphSig&, const NearbyPairEphSig&) = default;
};

struct NearbyPairConfirm {
  std::uint32_t v = 1;
  std::string pairing_id;
  // Must be present in the line, unlike sasRequired in the ack: a confirm that leaves it out is a
  // decode error and is not taken as false.
  bool sas_ok = false;
  friend bool operator==(const NearbyPairConfirm&, const NearbyPairConfirm&) = default;
};

struct NearbyPairAbort {
  std::uint32_t v = 1;
  std::string pairing_id;
  // Free text on the wire, read with parse_abort_reason, so an unfamiliar reason does not make the
  // abort itself undecodable.
  std::string reason;
  friend bool operator==(const NearbyPairAbort&, const NearbyPairAbort&) = default;
};

using NearbyPairingMessage =
    std::variant<NearbyPairHello, NearbyPairAck, NearbyPairEphSig, NearbyPairConfirm, NearbyPairAbort>;

// "nearby-pair-hello", ...
std::string_view message_type(const NearbyPairingMessage& m);

// A new mode needs an entry in both mode_text and parse_mode; parse_mode would otherwise refuse
// it.
enum class PairingMode : std::uint8_t { Qr = 0, Sas = 1, QuickSend = 2 };
std::string_view mode_text(PairingMode mode);
// InvalidField "nearby pairing: unknown mode {}".
PairingResult<PairingMode> parse_mode(std::string_view text);

// These are the reasons as this side sorts them, and they do not match the wire texts one to one:
// "bad-eph-sig" arrives as HandshakeFailed.
enum class PairingAbortReason : std::uint8_t {
  SasMismatch = 0,
  Lockout = 1,
  Cancel = 2,
  Timeout = 3,
  HandshakeFailed = 4,
  LinkLost = 5,
  Unknown = 6,
};
// Gives the name of the sorted reason, which for a parsed abort can differ from the text the peer
// sent.
std::string_view abort_reason_name(PairingAbortReason reason);
PairingAbortReason parse_abort_reason(std::string_view text);
// What a received abort tells the user.
PairingError peer_abort_error(std::string_view reason_text);

// One line without its terminator.
PairingResult<std::string> encode_pairing_line(const NearbyPairingMessage& message);
// The strict reader: a newline, trailing text, an unknown kind or member, a
// repeated member or a wrong JSON type is a Codec error.
PairingResult<NearbyPairingMessage> decode_pairing_line(std::string_view line);

// Routing peeks: only "type" is looked at.
bool is_nearby_pairing_line(std::string_view line);
// True for a line whose "type" starts with "quick-code-"; those messages are not among the kinds
// in the variant above.
bool is_quick_code_line(std::string_view line);

// The unreserved bytes stay, every other byte becomes %XX.
std::string percent_encode(std::string_view text);
// "pn-nearby://v1/pair?dk=..&fp=..&n=..&a=..&nm=..&ty=.."
std::string pairing_link(std::string_view address, std::string_view name, std::string_view device_type,
                         std::span<const std::uint8_t, 32> device_pub, std::span<const std::uint8_t, 32> tls_fp,
                         std::span<const std::uint8_t, 16> nonce);

}  // namespace pn::pairing

namespace pn::record {

// The quoted names are the wire format: renaming a C++ member is harmless, but changing a quoted
// name breaks the exchange with peers that use the old one.
template <>
struct Describe<pairing::NearbyPairHello> {
  using M = pairing::NearbyPairHello;
  // Unknown members are refused, so a field added here makes the line unreadable for a peer whose
  // record lacks it. An optional field that is left out when empty, like quickProof, causes this
  // only when it is actually sent.
  static constexpr auto record =
      make_record<M>("NearbyPairHello", defaulted("v", &M::v), required("pairingId", &M::pairing_id),
                     required("sEphPub", &M::s_eph_pub), required("sDevicePub", &M::s_device_pub),
                     required("sTlsCertFp", &M::s_tls_cert_fp), required("name", &M::name),
                     required("deviceType", &M::device_type), required("mode", &M::mode),
                     optional_omitted("quickProof", &M::quick_proof))
          .refusing_unknown();
};

template <>
struct Describe<pairing::NearbyPairAck> {
  using M = pairing::NearbyPairAck;
  // All the key, fingerprint, nonce and signature texts are required, so an ack lacking one of
  // them fails in the codec, before any cryptography.
  static constexpr auto record =
      make_record<M>("NearbyPairAck", defaulted("v", &M::v), required("pairingId", &M::pairing_id),
                     required("rEphPub", &M::r_eph_pub), required("rDevicePub", &M::r_device_pub),
                     required("rTlsCertFp", &M::r_tls_cert_fp), required("name", &M::name),
                     required("deviceType", &M::device_type), required("pairingNonce", &M::pairing_nonce),
                     required("rEphSig", &M::r_eph_sig), defaulted_omitted("sasRequired", &M::sas_required))
          .refusing_unknown();
};

template <>
struct Describe<pairing::NearbyPairEphSig> {
  using M = pairing::NearbyPairEphSig;
  static constexpr auto record = make_record<M>("NearbyPairEphSig", defaulted("v", &M::v),
                                                required("pairingId", &M::pairing_id), required("sEphSig", &M::s_eph_sig))
                                     .refusing_unknown();
};

template <>
struct Describe<pairing::NearbyPairConfirm> {
  using M = pairing::NearbyPairConfirm;
  // Only "v" may be missing here; the pairing id and the verdict must both be given.
  static constexpr auto record = make_record<M>("NearbyPairConfirm", defaulted("v", &M::v),
                                                required("pairingId", &M::pairing_id), required("sasOk", &M::sas_ok))
                                     .refusing_unknown();
};

template <>
struct Describe<pairing::NearbyPairAbort> {
  using M = pairing::NearbyPairAbort;
  // The reason is required, but any string will do, even an empty one, which parse_abort_reason
  // turns into Unknown.
  static constexpr auto record = make_record<M>("NearbyPairAbort", defaulted("v", &M::v),
                                                required("pairingId", &M::pairing_id), required("reason", &M::reason))
                                     .refusing_unknown();
};

}  // namespace pn::record
