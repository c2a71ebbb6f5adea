/*
 * Defines the payloads of control messages as plain value structs and pairs their fields with the
 * member names used on the wire. The structs hold data and equality only; the Describe records in
 * pn::record tell the generic record code which member fills which field, and whether a line may
 * leave it out. A field added to a struct without an entry in its record takes part in equality
 * but is not carried, so the two are changed together. The trust tier is the one type with its own
 * codec here, because an unknown word has to read as no tier. The records are constexpr and there
 * is no shared state.
 */
#pragma once
// Payloads of the session and transfer-control kinds: handshake, probe,
// candidates, BLE link parameters and re-authentication, seal-salt advert,
// and the control of a running transfer. Texts stay texts here (hex or
// base64url as each member carries it); the services that use a member
// decode it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/record/codec.hpp"

namespace pn::control {

// The trust tier a hello or a refusal names. Any other text reads as none.
enum class TrustTier : std::uint8_t { SameAccount, Friend, Paired };

// Gives the text the codec below writes for a tier. It has to stay the inverse of tier_from_name,
// or a tier would not read back as itself.
std::string_view tier_name(TrustTier tier);
// Yields nullopt for a word that names no tier, which the codec passes on as a successful read.
std::optional<TrustTier> tier_from_name(std::string_view name);

// One offered file. Closed: an unlisted member makes the line unreadable.
struct NearbyFileDesc {
  // ProgressQuery, Progress, FileVerified and FileFailed carry a member of the same name.
  std::string file_id;
  std::string file_name;
  // This is 64 bits wide while block_size has 32, so a block size stops at 4294967295 where a file
  // size may go beyond it.
  std::uint64_t size = 0;
  std::string sha256;
  std::string merkle_root;
  // Nothing in this type ties the number of entries to size and block_size; code that looks up a
  // hash by block number has to compare it with the length of this list first.
  std::vector<std::string> block_hashes;
  std::uint32_t block_size = 0;

  friend bool operator==(const NearbyFileDesc&, const NearbyFileDesc&) = default;
};

// The five required texts may still be empty: a certless hello sends deviceCert as an empty string
// instead of dropping the member.
struct SessionHello {
  std::string session_id;
  std::string device_cert;  // base64url envelope; empty in a certless hello
  std::string eph_pub;      // base64url
  std::string tls_cert_fp;  // hex
  std::string eph_sig;      // base64url
  // No list and an empty list are different values here and compare unequal.
  std::optional<std::vector<NearbyFileDesc>> files;
  // Starts false, and its record entry lets a line leave it out, so a hello that does not mention
  // it reads as false.
  bool kex = false;
  // Null and an unknown tier word both end as nullopt, so a receiver cannot tell from this field
  // which one was sent.
  std::optional<TrustTier> tier;

  // Compares texts byte for byte: the same fingerprint in upper and lower case hex counts as
  // different.
  friend bool operator==(const SessionHello&, const SessionHello&) = default;
};

// Travels nested in SessionAck::reject. The reason is always present as text, while the tier may
// be missing.
struct SessionReject {
  std::string reason;
  std::optional<TrustTier> tier;

  friend bool operator==(const SessionReject&, const SessionReject&) = default;
};

// Repeats the identity and key members of SessionHello for the answering side and adds the
// verdict.
struct SessionAck {
  std::string session_id;
  std::string device_cert;
  std::string eph_pub;
  // Starts false, so an ack that was only default-built refuses.
  bool accept = false;
  std::string tls_cert_fp;
  std::string eph_sig;
  // Independent of accept as far as this type goes: reading does not reject a line that has accept
  // true and a reject as well, so the user of the ack decides which one counts.
  std::optional<SessionReject> reject;

  friend bool operator==(const SessionAck&, const SessionAck&) = default;
};

// Carried and read, but no exchange acts on it.
struct SessionResume {
  std::string session_id;
  std::string device_cert;
  std::string tls_cert_fp;
  std::string eph_sig;

  friend bool operator==(const SessionResume&, const SessionResume&) = default;
};

// All three members are required texts. Reading checks their presence, not the proof itself.
struct ProbeProof {
  std::string session_id;
  std::string nonce;
  std::string proof;

  friend bool operator==(const ProbeProof&, const ProbeProof&) = default;
};

struct ProbeAck {
  std::string session_id;
  // Starts false, so success has to be set explicitly.
  bool ok = false;
  std::string ack_proof;  // empty when the peer sent none

  friend bool operator==(const ProbeAck&, const ProbeAck&) = default;
};

// Names one file of one session. Progress repeats both ids, so an answer can be matched to its
// question without relying on message order.
struct ProgressQuery {
  std::string session_id;
  std::string file_id;

  friend bool operator==(const ProgressQuery&, const ProgressQuery&) = default;
};

// The three positions are carried as separate numbers and none is derived from another here, so a
// sender fills them from one consistent state. They start at zero, meaning nothing committed.
struct Progress {
  std::string session_id;
  std::string file_id;
  std::uint64_t committed_offset = 0;
  std::uint64_t committed_sealed_offset = 0;
  std::uint64_t committed_block_index = 0;

  friend bool operator==(const Progress&, const Progress&) = default;
};

struct Candidate {
  std::string kind;  // "lan-host" is the one the prober tries
  std::string addr;  // socket address text; a bad one is skipped by the prober, not here

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The list keeps its order and equality depends on it: the same two candidates swapped compare
// unequal.
struct Candidates {
  std::string session_id;
  std::vector<Candidate> candidates;

  friend bool operator==(const Candidates&, const Candidates&) = default;
};

// The id is a required member, so a refusal without a session still writes sessionId, as an empty
// string.
struct UnknownPeer {
  std::string session_id;  // empty when the refused exchange has none

  friend bool operator==(const UnknownPeer&, const UnknownPeer&) = default;
};

// The field type limits the value to 0 through 65535.
struct MtuAdv {
  std::uint16_t rx_mtu = 0;

  friend bool operator==(const MtuAdv&, const MtuAdv&) = default;
};

// Only the salt is required. The optionals keep a missing mac apart from an empty one, and a
// missing fresh apart from 0, unlike ProbeAck::ack_proof, where missing and empty are the same.
struct SealSaltAdv {
  std::string salt;
  std::optional<std::string> mac;
  std::optional<std::uint64_t> fresh;

  friend bool operator==(const SealSaltAdv&, const SealSaltAdv&) = default;
};

// No payload; extra members on the line are ignored.
struct ReconnectHello {
  // There are no members to compare, so two of these are always equal.
  friend bool operator==(const ReconnectHello&, const ReconnectHello&) = default;
};

// Reading this proves nothing about the sender: claimed_device_id is whatever text it chose, and
// opener_proof still has to be checked by the code that uses the message.
struct ReconnectChallenge {
  std::string challenge;
  std::string claimed_device_id;
  std::string opener_proof;

  friend bool operator==(const ReconnectChallenge&, const ReconnectChallenge&) = default;
};

// Carries neither a session id nor the challenge it answers, so the receiver must remember which
// challenge it sent on this connection.
struct ReconnectProof {
  std::string proof;

  friend bool operator==(const ReconnectProof&, const ReconnectProof&) = default;
};

// The reason may be missing here, whereas Paused and FileFailed require one.
struct Cancel {
  std::string session_id;
  std::optional<std::string> reason;

  friend bool operator==(const Cancel&, const Cancel&) = default;
};

// Has the same shape as Resume and Resumed; only the C++ type and the record name tell them apart.
struct Pause {
  std::string session_id;

  friend bool operator==(const Pause&, const Pause&) = default;
};

struct Resume {
  std::string session_id;

  friend bool operator==(const Resume&, const Resume&) = default;
};

// Differs from Pause by the required reason, which may be empty but not left out.
struct Paused {
  std::string session_id;
  std::string reason;

  friend bool operator==(const Paused&, const Paused&) = default;
};

struct Resumed {
  std::string session_id;

  friend bool operator==(const Resumed&, const Resumed&) = default;
};

// Identifies the file by session and file id together; FileFailed uses the same pair and adds a
// reason.
struct FileVerified {
  std::string session_id;
  std::string file_id;

  friend bool operator==(const FileVerified&, const FileVerified&) = default;
};

struct FileFailed {
  std::string session_id;
  std::string file_id;
  std::string reason;

  friend bool operator==(const FileFailed&, const FileFailed&) = default;
};

}  // namespace pn::control

namespace pn::record {

// A tier is read as optional text: any other text, or null, is no tier;
// only another JSON type fails.
template <>
struct Codec<std::optional<control::TrustTier>> {
  // Writes an explicit null for no tier, which read takes back as no tier.
  static void write(Writer& w, const std::optional<control::TrustTier>& tier) {
    if (tier)
      w.string(control::tier_name(*tier));
    else
      w.null();
  }
  // On success the output is always set, possibly to no tier; on failure it keeps its old value. A
  // word unknown to tier_from_name, say "guest", succeeds with no tier, so a peer that uses
  // another tier word does not make the whole message unreadable.
  static Decoded read(const Value& v, std::optional<control::TrustTier>& out) {
    // Null has to be handled before the kind check, because its kind is not String and it would
    // fail there as a wrong type.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (v.kind != Kind::String) return invalid_type(v, expected());
    out = control::tier_from_name(v.text);
    return {};
  }
  // Text for the invalid_type error. It names only the string form, although null is accepted too.
  static std::string expected() { return "a string"; }
};

template <>
struct Describe<control::NearbyFileDesc> {
  // refusing_unknown makes this record stricter than the others here: a member outside these seven
  // fails the read, so adding one breaks peers that still have the shorter list.
  static constexpr auto record = make_record<control::NearbyFileDesc>(
      "NearbyFileDesc",
      required("fileId", &control::NearbyFileDesc::file_id),
      required("fileName", &control::NearbyFileDesc::file_name),
      required("size", &control::NearbyFileDesc::size),
      required("sha256", &control::NearbyFileDesc::sha256),
      required("merkleRoot", &control::NearbyFileDesc::merkle_root),
      required("blockHashes", &control::NearbyFileDesc::block_hashes),
      required("blockSize", &control::NearbyFileDesc::block_size)).refusing_unknown();
};

template <>
struct Describe<control::SessionHello> {
  // Only files, kex and tier may be missing. Making another member required would turn away hellos
  // from peers that do not send it.
  static constexpr auto record = make_record<control::SessionHello>(
      "SessionHello",
      required("sessionId", &control::SessionHello::session_id),
      required("deviceCert", &control::SessionHello::device_cert),
      required("ephPub", &control::SessionHello::eph_pub),
      required("tlsCertFp", &control::SessionHello::tls_cert_fp),
      required("ephSig", &control::SessionHello::eph_sig),
      optional_omitted("files", &control::SessionHello::files),
      defaulted_omitted("kex", &control::SessionHello::kex),
      optional_omitted("tier", &control::SessionHello::tier));
};

template <>
struct Describe<control::SessionReject> {
  static constexpr auto record = make_record<control::SessionReject>(
      "SessionReject",
      required("reason", &control::SessionReject::reason),
      optional_omitted("tier", &control::SessionReject::tier));
};

template <>
struct Describe<control::SessionAck> {
  // The nested reject is read through the SessionReject record above, so its reason is required
  // whenever a reject is present.
  static constexpr auto record = make_record<control::SessionAck>(
      "SessionAck",
      required("sessionId", &control::SessionAck::session_id),
      required("deviceCert", &control::SessionAck::device_cert),
      required("ephPub", &control::SessionAck::eph_pub),
      required("accept", &control::SessionAck::accept),
      required("tlsCertFp", &control::SessionAck::tls_cert_fp),
      required("ephSig", &control::SessionAck::eph_sig),
      optional_omitted("reject", &control::SessionAck::reject));
};

template <>
struct Describe<control::SessionResume> {
  static constexpr auto record = make_record<control::SessionResume>(
      "SessionResume",
      required("sessionId", &control::SessionResume::session_id),
      required("deviceCert", &control::SessionResume::device_cert),
      required("tlsCertFp", &control::SessionResume::tls_cert_fp),
      required("ephSig", &control::SessionResume::eph_sig));
};

template <>
struct Describe<control::ProbeProof> {
  static constexpr auto record = make_record<control::ProbeProof>(
      "ProbeProof",
      required("sessionId", &control::ProbeProof::session_id),
      required("nonce", &control::ProbeProof::nonce),
      required("proof", &control::ProbeProof::proof));
};

template <>
struct Describe<control::ProbeAck> {
  // ackProof is defaulted, not required: a line without it still reads and leaves the field empty.
  static constexpr auto record = make_record<control::ProbeAck>(
      "ProbeAck",
      required("sessionId", &control::ProbeAck::session_id),
      required("ok", &control::ProbeAck::ok),
      defaulted("ackProof", &control::ProbeAck::ack_proof));
};

template <>
struct Describe<control::ProgressQuery> {
  static constexpr auto record = make_record<control::ProgressQuery>(
      "ProgressQuery",
      required("sessionId", &control::ProgressQuery::session_id),
      required("fileId", &control::ProgressQuery::file_id));
};

template <>
struct Describe<control::Progress> {
  static constexpr auto record = make_record<control::Progress>(
      "Progress",
      required("sessionId", &control::Progress::session_id),
      required("fileId", &control::Progress::file_id),
      required("committedOffset", &control::Progress::committed_offset),
      required("committedSealedOffset", &control::Progress::committed_sealed_offset),
      required("committedBlockIndex", &control::Progress::committed_block_index));
};

template <>
struct Describe<control::Candidate> {
  static constexpr auto record = make_record<control::Candidate>(
      "Candidate",
      required("kind", &control::Candidate::kind),
      required("addr", &control::Candidate::addr));
};

template <>
struct Describe<control::Candidates> {
  // Each entry is read through the Candidate record, which needs both kind and addr but does not
  // judge their content.
  static constexpr auto record = make_record<control::Candidates>(
      "Candidates",
      required("sessionId", &control::Candidates::session_id),
      required("candidates", &control::Candidates::candidates));
};

template <>
struct Describe<control::UnknownPeer> {
  static constexpr auto record = make_record<control::UnknownPeer>(
      "UnknownPeer",
      required("sessionId", &control::UnknownPeer::session_id));
};

template <>
struct Describe<control::MtuAdv> {
  static constexpr auto record = make_record<control::MtuAdv>(
      "MtuAdv",
      required("rxMtu", &control::MtuAdv::rx_mtu));
};

template <>
struct Describe<control::SealSaltAdv> {
  static constexpr auto record = make_record<control::SealSaltAdv>(
      "SealSaltAdv",
      required("salt", &control::SealSaltAdv::salt),
      optional_omitted("mac", &control::SealSaltAdv::mac),
      optional_omitted("fresh", &control::SealSaltAdv::fresh));
};

template <>
struct Describe<control::ReconnectHello> {
  // A record with no entries, so there is no member whose absence could make the read fail.
  static constexpr auto record = make_record<control::ReconnectHello>(
      "ReconnectHello");
};

template <>
struct Describe<control::ReconnectChallenge> {
  static constexpr auto record = make_record<control::ReconnectChallenge>(
      "ReconnectChallenge",
      required("challenge", &control::ReconnectChallenge::challenge),
      required("claimedDeviceId", &control::ReconnectChallenge::claimed_device_id),
      required("openerProof", &control::ReconnectChallenge::opener_proof));
};

template <>
struct Describe<control::ReconnectProof> {
  static constexpr auto record = make_record<control::ReconnectProof>(
      "ReconnectProof",
      required("proof", &control::ReconnectProof::proof));
};

template <>
struct Describe<control::Cancel> {
  static constexpr auto record = make_record<control::Cancel>(
      "Cancel",
      required("sessionId", &control::Cancel::session_id),
      optional_omitted("reason", &control::Cancel::reason));
};

template <>
struct Describe<control::Pause> {
  static constexpr auto record = make_record<control::Pause>(
      "Pause",
      required("sessionId", &control::Pause::session_id));
};

template <>
struct Describe<control::Resume> {
  static constexpr auto record = make_record<control::Resume>(
      "Resume",
      required("sessionId", &control::Resume::session_id));
};

template <>
struct Describe<control::Paused> {
  static constexpr auto record = make_record<control::Paused>(
      "Paused",
      required("sessionId", &control::Paused::session_id),
      required("reason", &control::Paused::reason));
};

template <>
struct Describe<control::Resumed> {
  static constexpr auto record = make_record<control::Resumed>(
      "Resumed",
      required("sessionId", &control::Resumed::session_id));
};

template <>
struct Describe<control::FileVerified> {
  static constexpr auto record = make_record<control::FileVerified>(
      "FileVerified",
      required("sessionId", &control::FileVerified::session_id),
      required("fileId", &control::FileVerified::file_id));
};

template <>
struct Describe<control::FileFailed> {
  static constexpr auto record = make_record<control::FileFailed>(
      "FileFailed",
      required("sessionId", &control::FileFailed::session_id),
      required("fileId", &control::FileFailed::file_id),
      required("reason", &control::FileFailed::reason));
};

}  // namespace pn::record
