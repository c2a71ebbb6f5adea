#pragma once
// The seed-epoch exchange over the core session: the rotation store as the
// exchange reads it, the initiator dialling a sibling's LAN anchor, the
// responder's answer, the rotation heal thread, and the account services
// that deliver a rotation to a kept sibling.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/wire/control/account_messages.hpp"
#include "runtime/core_session/neighbours.hpp"
#include "services/seed_rotation/seed_epoch.hpp"

namespace pn {
class CoreSession;
class IdentityManager;
}  // namespace pn
namespace pn::profile_gossip {
class ProfileGossip;
}

namespace pn::core_session {

// Reads rotations.bin afresh on each call.
class StoreEpochSource final : public seed_rotation::EpochSource {
 public:
  explicit StoreEpochSource(const IdentityManager& identity) : identity_(identity) {}
  Result<rotation::codec::VersionedU64> epoch() override;
  Result<seed_rotation::Records> records_newer_than(const rotation::codec::VersionedU64& theirs) override;

 private:
  const IdentityManager& identity_;
};

// The sibling's LAN control anchor (nearby_send.cpp).
Result<ControlTransportHandle> dial_sibling_anchor(const std::shared_ptr<CoreSession>& session, const std::string& peer);

// Blocking: dials the sibling, exchanges epochs within their limit, installs
// what came back and re-verifies a pending certificate.
Status seed_epoch_exchange(const std::shared_ptr<CoreSession>& session, const std::string& peer_device_id);

struct RotationHealJob {
  seed_rotation::Records records;
  std::string peer;
  std::optional<SignedCertBody> pending_cert;
  std::weak_ptr<CoreSession> session;
};

// Body of the rotation heal thread; failures are logged.
void rotation_heal(RotationHealJob job);

// The responder: answers the announce, and starts the heal thread when
// records came back.
boost::asio::awaitable<Status> answer_seed_epoch(CoreSession& session, ControlTransportHandle sealed, std::string peer,
                                                 control::SeedEpoch announce);

// Installs `records` from `peer` with the session's escrow re-wrap and account-change restart.
Result<std::size_t> install_session_rotation(const std::shared_ptr<CoreSession>& session,
                                             const seed_rotation::Records& records, const std::string& peer);

std::shared_ptr<AccountServices> make_account_services(std::weak_ptr<profile_gossip::ProfileGossip> gossip,
                                                       std::weak_ptr<CoreSession> session);

}  // namespace pn::core_session
