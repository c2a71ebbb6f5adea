#pragma once
// The seed-epoch exchange as a service of the core session: the initiator
// dialling a sibling's LAN anchor, the responder's answer, the install of
// the records that came back (with the escrow re-wrap and the receivers'
// identity refreshed) and the rotation heal thread a responder starts.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "identity/cert/device_cert.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/seed_rotation/seed_epoch.hpp"
#include "session/account_change/account_changes.hpp"

namespace pn {
class IdentityManager;
class SafeRuntime;
}  // namespace pn
namespace pn::account {
class EscrowRewrap;
}
namespace pn::nearby_send {
class SiblingAnchors;
}
namespace pn::receive_drivers {
class AcceptIdentity;
}
namespace pn::roster_service {
class RosterStores;
}
namespace pn::account_move {
class MoveRecorder;
}

namespace pn::seed_epoch {

class HealQueue;

inline constexpr std::string_view kStoppedText = "seed epoch: the exchange is not running";

// rotations.bin read afresh on each call.
class StoreEpochSource final : public seed_rotation::EpochSource {
 public:
  explicit StoreEpochSource(std::shared_ptr<IdentityManager> identity) : identity_(std::move(identity)) {}
  Result<rotation::codec::VersionedU64> epoch() override;
  Result<seed_rotation::Records> records_newer_than(const rotation::codec::VersionedU64& theirs) override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
};

struct SeedEpochParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<IdentityManager> identity;
  // The roster a rotation reopens and a re-verified sibling joins.
  std::shared_ptr<roster_service::RosterStores> roster;
  // The sibling's LAN control anchor (nearby send).
  std::shared_ptr<nearby_send::SiblingAnchors> anchors;
  // The recovery escrow, wrapped again under an installed seed (the account services).
  std::shared_ptr<account::EscrowRewrap> escrow;
  // The receivers' identity, refreshed after an install.
  std::shared_ptr<receive_drivers::AcceptIdentity> receivers;
  // What follows an installed rotation, which changed the account key.
  std::shared_ptr<account_change::AccountChanges> account_changes;
  // What an install leaves to do on the server, written before its record;
  // none: nothing is (a tool).
  std::shared_ptr<account_move::MoveRecorder> moves;
  // The rotations the account services' field sync hands over, installed
  // by the heal thread from the start to the stop; none: nothing comes that
  // way (a tool).
  std::shared_ptr<HealQueue> heals;
};

class SeedEpochService : public std::enable_shared_from_this<SeedEpochService> {
 public:
  explicit SeedEpochService(SeedEpochParts parts);
  // The heal thread of a service never stopped ends with it.
  ~SeedEpochService();
  SeedEpochService(const SeedEpochService&) = delete;
  SeedEpochService& operator=(const SeedEpochService&) = delete;

  // The heal thread of the queue's rotations starts here.
  void start();
  // Later exchanges and answers fail with kStoppedText; a heal thread that
  // has not installed yet installs nothing, and the queue's ends.
  void async_stop();

  // Blocking (never on a runtime thread): dials the sibling, exchanges
  // epochs within their limit, installs what came back and re-verifies a
  // pending certificate.
  Status exchange(const std::string& peer_device_id);
  // A rotation's delivery (blocking): the sibling reached over any path (its
  // LAN anchor, its Bluetooth LE link, the relay), the exchange run with it
  // as above; the epoch rev it announced.
  Result<std::uint64_t> deliver(const std::string& peer_device_id);
  // Records from elsewhere (the account server) installed on the heal
  // thread, as a sibling's are.
  void install_later(seed_rotation::Records records, std::string from);
  // The responder over the sealed channel the announce came in on; a
  // thread of its own installs the records that came back.
  // `pending`: the certificate of a sibling admitted pending the chain,
  // settled once its records are installed.
  static boost::asio::awaitable<Status> answer(std::weak_ptr<SeedEpochService> service, ControlTransportHandle sealed,
                                               std::string peer, control::SeedEpoch announce,
                                               std::optional<SignedCertBody> pending = std::nullopt);

 private:
  struct HealJob {
    seed_rotation::Records records;
    std::string peer;
    std::optional<SignedCertBody> pending_cert;
  };
  bool running() const { return running_.load(); }
  // The exchange over an anchor already dialled: the epoch the sibling announced.
  Result<rotation::codec::VersionedU64> exchange_over(ControlTransportHandle anchor, const std::string& peer_device_id);
  // Installs `records` from `peer`; the receivers present the key there is
  // now, also after a partial install.
  Result<std::size_t> install(const seed_rotation::Records& records, const std::string& peer);
  // A sibling whose certificate now verifies joins the roster.
  Status reverify(const SignedCertBody& cert, const std::string& peer);
  void spawn_heal(HealJob job);
  void heal(HealJob job);

  const SeedEpochParts parts_;
  std::atomic<bool> running_{false};
};

}  // namespace pn::seed_epoch
