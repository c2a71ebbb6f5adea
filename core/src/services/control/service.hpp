#pragma once
// The control seal service: under which key a peer's control lines are
// sealed. Per peer it resolves the trust lanes the device holds (a completed
// pairing, a quick share, a certificate link) into a seal key and an
// ordering value, builds and caches the peer's seal state, keeps one send
// counter per peer for the life of the core session, mixes both devices'
// boot seal salts into the frame key of pairing and quick-share lanes, and
// makes and accepts the seal-salt adverts that carry those salts.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "domain/wire/envelope.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/seal_floors.hpp"

namespace pn::control {

inline constexpr std::string_view kCtxFingerprintLabel = "pellun/control-seal/ctx-fingerprint/v1";
inline constexpr std::string_view kSaltAdvertLabel = "pellun/seal-salt-advert/v1";
// An advert may be stamped at most this far ahead of the local clock.
inline constexpr std::int64_t kAdvertMaxAheadMs = 86'400'000;
inline constexpr std::size_t kBootSaltLen = 16;
using BootSealSalt = std::array<std::uint8_t, kBootSaltLen>;

// The keys of a pairing or quick-share record as the seal needs them.
struct PairingLaneKeys {
  crypto::SecretKey32 pairing_key;
  crypto::PublicKey32 peer_device_pub{};  // the peer's ordering value
};

// The keys of a peer's pairing and quick-share records, as the pairing
// service holds them.
class PairingKeySource {
 public:
  virtual ~PairingKeySource() = default;
  // The completed pairing record of the peer.
  virtual std::optional<PairingLaneKeys> pairing_record(std::string_view peer_id) = 0;
  // The peer's quick-share record: only one valid now, or any.
  enum class Validity : std::uint8_t { ValidNow, AnyTime };
  virtual std::optional<PairingLaneKeys> quick_share_record(std::string_view peer_id, Validity validity) = 0;
};

// What the service asks of the pairing service and the device identity.
// Implemented by the core session over its key store and the pairing keys
// installed in it.
class SealLaneSource : public PairingKeySource {
 public:
  // This device's own ordering value: the device public key of its nearby
  // identity, nothing while none is provisioned.
  virtual std::optional<crypto::PublicKey32> own_ordering_value() = 0;
};

// The keys of a certificate link: three texts of the link's owner, handed
// back unchanged, the link's seal key and the peer's ordering value.
struct CertLinkKeys {
  std::array<std::string, 3> texts;
  crypto::SecretKey32 seal_key;
  crypto::PublicKey32 peer_ordering{};
};

// One trust lane of a peer.
struct SealLane {
  enum class Kind : std::uint8_t { Pairing = 0, QuickShare = 1, CertLink = 2 };
  Kind kind = Kind::Pairing;
  crypto::SecretKey32 seal_key;
  crypto::PublicKey32 ordering{};
  std::optional<CertLinkKeys> cert_link;  // for a certificate-link lane
};

// Lane classes 0 to 4: which lanes a caller admits.
//   0: pairing, certificate link   1: pairing, quick share   2: pairing only
//   3: pairing, quick share (whatever the record's validity)   4: any lane
inline constexpr int kLaneClassCount = 5;

struct LaneChoice {
  crypto::SecretKey32 seal_key;
  crypto::PublicKey32 ordering{};
};

// The certificate-link texts and values of a certificate-link lane.
std::optional<CertLinkKeys> take_peer_state_value(const SealLane& lane);

// HMAC-SHA256 under the lane key over the advert label, the sender's
// ordering value, `fresh` (u64 big-endian) and the salt.
crypto::Digest32 salt_advert_mac(std::span<const std::uint8_t, 32> lane_key, const crypto::PublicKey32& sender_ordering,
                                 std::uint64_t fresh, crypto::ByteView salt);

}  // namespace pn::control

namespace pn::control_seal {

// A seal-salt advert with the salt and MAC in lowercase hex and `fresh` set.
control::SealSaltAdv make_salt_advert(crypto::ByteView salt, const crypto::PublicKey32& own_ordering,
                                      std::span<const std::uint8_t, 32> lane_key, std::uint64_t time_ms);
// Whether the MAC is exactly 32 bytes and equal to the advert MAC (constant time).
bool verify_salt_advert_mac(std::span<const std::uint8_t, 32> lane_key, const crypto::PublicKey32& sender_ordering,
                            crypto::ByteView salt, std::uint64_t fresh, crypto::ByteView mac);

}  // namespace pn::control_seal

namespace pn {

class ControlService {
 public:
  // `boot_salt` is this device's half of every peer's seal salt for the run,
  // drawn when the core session opens. `floors` keeps the replay and send
  // floors across runs; without it they hold for this process only.
  ControlService(std::shared_ptr<Clock> clock, control::BootSealSalt boot_salt,
                 std::shared_ptr<control::SealLaneSource> lanes,
                 std::shared_ptr<control::SealFloorStore> floors = nullptr);

  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  const control::BootSealSalt& boot_salt() const { return boot_salt_; }

  // The peer's lanes in order: pairing then certificate link when a pairing
  // record exists, else certificate link then quick share.
  std::vector<control::SealLane> lanes_of(std::string_view peer_id, control::SealLaneSource::Validity quick_share);
  // The first lane the class admits, or nothing (also for a class outside 0..4).
  std::optional<control::SealLane> pick_lane(std::string_view peer_id, int lane_class);
  // The seal key and ordering value of the lane class 4 picks, else the defaults.
  control::LaneChoice lane_for_peer(std::string_view peer_id, std::span<const std::uint8_t, 32> default_key,
                                    const crypto::PublicKey32& default_ordering);

  // The peer's seal state for this key: the cached one while key and salt
  // context are unchanged, else a new one on the peer's one send counter,
  // whose window starts above every counter accepted under the same frame
  // key before (in this run, or in an earlier one for a key that comes back).
  std::shared_ptr<control_seal::SealState> seal_context(std::string_view peer_id, std::span<const std::uint8_t, 32> seal_key,
                                                        const crypto::PublicKey32& own_ordering,
                                                        const crypto::PublicKey32& peer_ordering);
  // Forwards to seal_context.
  std::shared_ptr<control_seal::SealState> seal_context_for_peer(std::string_view peer_id,
                                                                 std::span<const std::uint8_t, 32> seal_key,
                                                                 const crypto::PublicKey32& own_ordering,
                                                                 const crypto::PublicKey32& peer_ordering) {
    return seal_context(peer_id, seal_key, own_ordering, peer_ordering);
  }

  // A sealed transport for the peer over `inner` (its mirror engine): the
  // lane keys the service holds for the peer, else the defaults; the peer's
  // seal state; a fresh count of dropped frames.
  ControlTransportHandle sealed_transport_for_peer(std::string_view peer_id, ControlTransportHandle inner,
                                                   std::span<const std::uint8_t, 32> default_key,
                                                   const crypto::PublicKey32& default_ordering,
                                                   const crypto::PublicKey32& own_ordering);

  // The first lane of the peer whose key opens the frame with the direction
  // the peer writes; touches no window or table. Nothing without an identity.
  std::optional<control::SealLane> lane_opening_frame(std::string_view peer_id, crypto::ByteView frame);

  // Records the salt only when the peer has none yet.
  void salt_for_peer(std::string_view peer_id, crypto::ByteView salt);
  // Records the peer's certificate-link keys, replacing earlier ones.
  void cert_link_keys_for(std::string_view peer_id, control::CertLinkKeys keys);
  // Drops the peer's certificate-link keys (the link ended).
  void forget_cert_link_keys(std::string_view peer_id);
  // Drops the peer's seal state, salt and advert records (the peer was
  // unpaired). The send counter stays, so no counter value comes back.
  void forget_peer(std::string_view peer_id);

  // Takes a peer's seal-salt advert (decoded values, each possibly absent).
  void accept_salt_advert(std::string_view peer_id, std::optional<crypto::Bytes> salt, std::optional<crypto::Bytes> mac,
                          std::optional<std::uint64_t> fresh, bool sealed = false);
  // The same from the received message: Protocol when the salt is not 32
  // lowercase hex characters or the MAC not 64; nothing changes then.
  // `sealed` says the advert arrived inside a frame of the peer's connection,
  // which authenticates it as the peer's.
  Status accept_salt_advert(std::string_view peer_id, const control::SealSaltAdv& advert, bool sealed = false);
  // The same from the message as a transport delivered it; Protocol for a
  // message of another kind.
  Status accept_salt_advert(std::string_view peer_id, const ControlMessage& message);

  // Copies for the diagnostic snapshot: each peer's seal state handle (its
  // window lock can be tried without waiting), the context bytes each state
  // was derived with, and the stored salts.
  std::vector<std::pair<std::string, std::shared_ptr<control_seal::SealState>>> sessions_snapshot();
  std::map<std::string, crypto::Bytes> session_contexts_snapshot();
  std::map<std::string, crypto::Bytes> salts_snapshot();

 private:
  struct CtxRecord {
    crypto::Digest32 fingerprint{};
    crypto::Bytes context;
  };
  template <class T>
  using PeerMap = std::map<std::string, T, std::less<>>;

  struct SaltContext {
    crypto::Bytes context;
    bool lane_key = false;  // the key is one of the peer's lanes (it outlives the run)
  };
  SaltContext salt_context(std::string_view peer_id, std::span<const std::uint8_t, 32> seal_key);
  // Whether the context holds this run's boot salt, which no later run draws again.
  bool run_bound(crypto::ByteView context) const;
  crypto::Bytes salt_context_for_lane(std::string_view peer_id, const control::SealLane& lane);
  crypto::Bytes salt_copy(std::string_view peer_id);
  bool armed_in_use(std::string_view peer_id);
  bool advert_fresh(std::optional<std::uint64_t> fresh) const;
  control_seal::SendCounter counter_for(std::string_view peer_id);

  std::shared_ptr<Clock> clock_;
  control::BootSealSalt boot_salt_;
  std::shared_ptr<control::SealLaneSource> lanes_;
  const std::shared_ptr<control::FloorBook> floors_;

  Mutex<PeerMap<std::shared_ptr<control_seal::SealState>>> sessions_{"control seal sessions lock"};
  Mutex<PeerMap<CtxRecord>> session_ctx_{"control seal session ctx lock"};
  Mutex<PeerMap<control_seal::SendCounter>> send_counters_{"control seal send counters lock"};
  Mutex<PeerMap<crypto::Bytes>> salts_{"control seal salts lock"};
  Mutex<PeerMap<crypto::Bytes>> advert_half_{"control seal advert half lock"};
  Mutex<PeerMap<std::uint64_t>> advert_fresh_{"control seal advert fresh lock"};
  Mutex<PeerMap<control::CertLinkKeys>> cert_links_{"cert link keys lock"};
  // Every seal state handed out per peer, not only the cached one: a
  // connection keeps its state after the cache moved on.
  Mutex<PeerMap<std::vector<std::weak_ptr<control_seal::SealState>>>> peer_states_{"control seal peer states lock"};
};

}  // namespace pn
