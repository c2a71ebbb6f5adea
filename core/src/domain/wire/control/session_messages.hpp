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

#include "domain/wire/control/record_members.hpp"

namespace pn::control {

// The trust tier a hello or a refusal names. Any other text reads as none.
enum class TrustTier : std::uint8_t { SameAccount, Friend, Paired };

std::string_view tier_name(TrustTier tier);
std::optional<TrustTier> tier_from_name(std::string_view name);

// One offered file. Closed: an unlisted member makes the line unreadable.
struct NearbyFileDesc {
  std::string file_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string merkle_root;
  std::vector<std::string> block_hashes;
  std::uint32_t block_size = 0;

  friend bool operator==(const NearbyFileDesc&, const NearbyFileDesc&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("fileId", &NearbyFileDesc::file_id),
                      member("fileName", &NearbyFileDesc::file_name),
                      member("size", &NearbyFileDesc::size),
                      member("sha256", &NearbyFileDesc::sha256),
                      member("merkleRoot", &NearbyFileDesc::merkle_root),
                      member("blockHashes", &NearbyFileDesc::block_hashes),
                      member("blockSize", &NearbyFileDesc::block_size)};
  }
};

struct SessionHello {
  std::string session_id;
  std::string device_cert;  // base64url envelope; empty in a certless hello
  std::string eph_pub;      // base64url
  std::string tls_cert_fp;  // hex
  std::string eph_sig;      // base64url
  std::optional<std::vector<NearbyFileDesc>> files;
  bool kex = false;
  std::optional<TrustTier> tier;

  friend bool operator==(const SessionHello&, const SessionHello&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &SessionHello::session_id),
                      member("deviceCert", &SessionHello::device_cert),
                      member("ephPub", &SessionHello::eph_pub),
                      member("tlsCertFp", &SessionHello::tls_cert_fp),
                      member("ephSig", &SessionHello::eph_sig),
                      member("files", &SessionHello::files, Presence::OmitWhenNone),
                      member("kex", &SessionHello::kex, Presence::WrittenWhenTrue),
                      member("tier", &SessionHello::tier, Presence::OmitWhenNone)};
  }
};

struct SessionReject {
  std::string reason;
  std::optional<TrustTier> tier;

  friend bool operator==(const SessionReject&, const SessionReject&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("reason", &SessionReject::reason),
                      member("tier", &SessionReject::tier, Presence::OmitWhenNone)};
  }
};

struct SessionAck {
  std::string session_id;
  std::string device_cert;
  std::string eph_pub;
  bool accept = false;
  std::string tls_cert_fp;
  std::string eph_sig;
  std::optional<SessionReject> reject;

  friend bool operator==(const SessionAck&, const SessionAck&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &SessionAck::session_id),
                      member("deviceCert", &SessionAck::device_cert),
                      member("ephPub", &SessionAck::eph_pub),
                      member("accept", &SessionAck::accept),
                      member("tlsCertFp", &SessionAck::tls_cert_fp),
                      member("ephSig", &SessionAck::eph_sig),
                      member("reject", &SessionAck::reject, Presence::OmitWhenNone)};
  }
};

// Carried and read, but no exchange acts on it.
struct SessionResume {
  std::string session_id;
  std::string device_cert;
  std::string tls_cert_fp;
  std::string eph_sig;

  friend bool operator==(const SessionResume&, const SessionResume&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &SessionResume::session_id),
                      member("deviceCert", &SessionResume::device_cert),
                      member("tlsCertFp", &SessionResume::tls_cert_fp),
                      member("ephSig", &SessionResume::eph_sig)};
  }
};

struct ProbeProof {
  std::string session_id;
  std::string nonce;
  std::string proof;

  friend bool operator==(const ProbeProof&, const ProbeProof&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &ProbeProof::session_id), member("nonce", &ProbeProof::nonce),
                      member("proof", &ProbeProof::proof)};
  }
};

struct ProbeAck {
  std::string session_id;
  bool ok = false;
  std::string ack_proof;  // empty when the peer sent none

  friend bool operator==(const ProbeAck&, const ProbeAck&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &ProbeAck::session_id), member("ok", &ProbeAck::ok),
                      member("ackProof", &ProbeAck::ack_proof, Presence::DefaultWritten)};
  }
};

struct ProgressQuery {
  std::string session_id;
  std::string file_id;

  friend bool operator==(const ProgressQuery&, const ProgressQuery&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &ProgressQuery::session_id), member("fileId", &ProgressQuery::file_id)};
  }
};

struct Progress {
  std::string session_id;
  std::string file_id;
  std::uint64_t committed_offset = 0;
  std::uint64_t committed_sealed_offset = 0;
  std::uint64_t committed_block_index = 0;

  friend bool operator==(const Progress&, const Progress&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &Progress::session_id), member("fileId", &Progress::file_id),
                      member("committedOffset", &Progress::committed_offset),
                      member("committedSealedOffset", &Progress::committed_sealed_offset),
                      member("committedBlockIndex", &Progress::committed_block_index)};
  }
};

struct Candidate {
  std::string kind;  // "lan-host" is the one the prober tries
  std::string addr;  // socket address text; a bad one is skipped by the prober, not here

  friend bool operator==(const Candidate&, const Candidate&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("kind", &Candidate::kind), member("addr", &Candidate::addr)};
  }
};

struct Candidates {
  std::string session_id;
  std::vector<Candidate> candidates;

  friend bool operator==(const Candidates&, const Candidates&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &Candidates::session_id), member("candidates", &Candidates::candidates)};
  }
};

struct UnknownPeer {
  std::string session_id;  // empty when the refused exchange has none

  friend bool operator==(const UnknownPeer&, const UnknownPeer&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("sessionId", &UnknownPeer::session_id)}; }
};

struct MtuAdv {
  std::uint16_t rx_mtu = 0;

  friend bool operator==(const MtuAdv&, const MtuAdv&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("rxMtu", &MtuAdv::rx_mtu)}; }
};

struct SealSaltAdv {
  std::string salt;
  std::optional<std::string> mac;
  std::optional<std::uint64_t> fresh;

  friend bool operator==(const SealSaltAdv&, const SealSaltAdv&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("salt", &SealSaltAdv::salt), member("mac", &SealSaltAdv::mac, Presence::OmitWhenNone),
                      member("fresh", &SealSaltAdv::fresh, Presence::OmitWhenNone)};
  }
};

// No payload; extra members on the line are ignored.
struct ReconnectHello {
  friend bool operator==(const ReconnectHello&, const ReconnectHello&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{}; }
};

struct ReconnectChallenge {
  std::string challenge;
  std::string claimed_device_id;
  std::string opener_proof;

  friend bool operator==(const ReconnectChallenge&, const ReconnectChallenge&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("challenge", &ReconnectChallenge::challenge),
                      member("claimedDeviceId", &ReconnectChallenge::claimed_device_id),
                      member("openerProof", &ReconnectChallenge::opener_proof)};
  }
};

struct ReconnectProof {
  std::string proof;

  friend bool operator==(const ReconnectProof&, const ReconnectProof&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("proof", &ReconnectProof::proof)}; }
};

struct Cancel {
  std::string session_id;
  std::optional<std::string> reason;

  friend bool operator==(const Cancel&, const Cancel&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &Cancel::session_id),
                      member("reason", &Cancel::reason, Presence::OmitWhenNone)};
  }
};

struct Pause {
  std::string session_id;

  friend bool operator==(const Pause&, const Pause&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("sessionId", &Pause::session_id)}; }
};

struct Resume {
  std::string session_id;

  friend bool operator==(const Resume&, const Resume&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("sessionId", &Resume::session_id)}; }
};

struct Paused {
  std::string session_id;
  std::string reason;

  friend bool operator==(const Paused&, const Paused&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &Paused::session_id), member("reason", &Paused::reason)};
  }
};

struct Resumed {
  std::string session_id;

  friend bool operator==(const Resumed&, const Resumed&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("sessionId", &Resumed::session_id)}; }
};

struct FileVerified {
  std::string session_id;
  std::string file_id;

  friend bool operator==(const FileVerified&, const FileVerified&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &FileVerified::session_id), member("fileId", &FileVerified::file_id)};
  }
};

struct FileFailed {
  std::string session_id;
  std::string file_id;
  std::string reason;

  friend bool operator==(const FileFailed&, const FileFailed&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &FileFailed::session_id), member("fileId", &FileFailed::file_id),
                      member("reason", &FileFailed::reason)};
  }
};

}  // namespace pn::control
