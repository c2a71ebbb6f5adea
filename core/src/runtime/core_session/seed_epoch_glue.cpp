#include "runtime/core_session/seed_epoch_glue.hpp"

#include "identity/rotation.hpp"
#include "identity/rotation_store.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/account_change.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/account/account_service.hpp"
#include "services/profile_gossip/gossip.hpp"

namespace pn::core_session {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "pn::svc::account";

// A sibling whose certificate now verifies joins the roster: its old one,
// under the retired key, left it when the roster reopened under the new key.
Status reverify(CoreSession& s, const SignedCertBody& cert, const std::string& peer) {
  auto me = s.keystore().account_identity();
  if (!me) return fail(me.error());
  if (auto ok = seed_rotation::reverify_pending_cert(me->account.public_key, cert, peer); !ok) return ok;
  auto roster = s.roster();
  if (!roster) return fail(roster.error());
  auto added = (*roster)->add_cert(cert.body, cert.sig, 0, s.clock().unix_now_ms());
  if (!added) return fail(added.error());
  return {};
}

void spawn_rotation_heal(RotationHealJob job) {
  auto thread = spawn_os_thread("pn-rotate-heal", [job = std::move(job)]() mutable { rotation_heal(std::move(job)); });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

// The gossip service for the profile exchange; the session only for the
// seed-epoch exchange, held for the length of that call.
class SessionAccountServices final : public AccountServices {
 public:
  SessionAccountServices(std::weak_ptr<profile_gossip::ProfileGossip> gossip, std::weak_ptr<CoreSession> session)
      : gossip_(std::move(gossip)), session_(std::move(session)) {}
  Status exchange_profile_with_peer(const std::string& device_id) override {
    auto gossip = gossip_.lock();
    if (!gossip) return fail(PnError::cancelled());
    return gossip->gossip_with_peer(device_id);
  }
  Status deliver_rotation_to_sibling(const std::string& device_id) override {
    auto session = session_.lock();
    if (!session) return fail(PnError::cancelled());
    return seed_epoch_exchange(session, device_id);
  }

 private:
  std::weak_ptr<profile_gossip::ProfileGossip> gossip_;
  std::weak_ptr<CoreSession> session_;
};

}  // namespace

Result<rotation::codec::VersionedU64> StoreEpochSource::epoch() {
  auto store = RotationStore::open(identity_.data_dir(), identity_);
  if (!store) return fail(store.error());
  return store->epoch();
}

Result<seed_rotation::Records> StoreEpochSource::records_newer_than(const rotation::codec::VersionedU64& theirs) {
  auto store = RotationStore::open(identity_.data_dir(), identity_);
  if (!store) return fail(store.error());
  return store->records_newer_than(theirs);
}

Result<std::size_t> install_session_rotation(const std::shared_ptr<CoreSession>& session,
                                             const seed_rotation::Records& records, const std::string& peer) {
  std::weak_ptr<CoreSession> weak = session;
  rotation::InstallContext ctx{session->identity_manager(), session->roster_cache(),
                               [weak](const crypto::SecretKey32&) -> Status {
                                 if (auto s = weak.lock()) s->account().rewrap_escrow_after_registration();
                                 return {};
                               },
                               [weak] {
                                 if (auto s = weak.lock()) account_change::spawn_after_account_change(s);
                               }};
  auto applied = rotation::install_rotation(ctx, records, peer);
  // Also after a partial install: whatever was applied is the key now.
  if (!records.empty()) session->receive_drivers().refresh_accept_identity();
  return applied;
}

Status seed_epoch_exchange(const std::shared_ptr<CoreSession>& session, const std::string& peer_device_id) {
  auto anchor = dial_sibling_anchor(session, peer_device_id);
  if (!anchor) return fail(anchor.error());
  auto me = outbound::cert_kex_identity(session->identity_manager());
  if (!me) return fail(me.error());
  auto store = RotationStore::open(session->identity_manager().data_dir(), session->identity_manager());
  if (!store) return fail(store.error());
  seed_rotation::ExchangeInput in;
  in.trusted_account_keys = store->account_key_chain(me->account_key);
  in.removed_device_ids = {};
  for (auto& id : store->removed_device_ids()) in.removed_device_ids.insert(id);
  in.identity = std::move(*me);
  StoreEpochSource source(session->identity_manager());
  auto result = session->runtime().block_on(
      seed_rotation::run_exchange_within_limit(source, *anchor, session->clock(), std::move(in), peer_device_id));
  if (!result) return fail(result.error());
  if (!result->records.empty())
    if (auto applied = install_session_rotation(session, result->records, peer_device_id); !applied)
      return fail(applied.error());
  if (result->pending_cert) return reverify(*session, *result->pending_cert, peer_device_id);
  return {};
}

void rotation_heal(RotationHealJob job) {
  auto session = job.session.lock();
  if (!session) return;
  if (auto applied = install_session_rotation(session, job.records, job.peer); !applied) {
    log::warn(kTarget, {{"peer", job.peer}}, "seed heal failed: {}", applied.error().message());
    return;
  }
  if (!job.pending_cert) return;
  if (auto ok = reverify(*session, *job.pending_cert, job.peer); !ok)
    log::warn(kTarget, {{"peer", job.peer}}, "rotation-heal: the delivering peer never became an authenticated sibling: {}",
              ok.error().message());
}

asio::awaitable<Status> answer_seed_epoch(CoreSession& session, ControlTransportHandle sealed, std::string peer,
                                          control::SeedEpoch announce) {
  StoreEpochSource source(session.identity_manager());
  auto answer = seed_rotation::answer_seed_epoch(source, std::move(sealed), session.clock(), peer, announce.epoch);
  auto records = co_await std::move(answer);
  if (!records) co_return fail(records.error());
  if (!records->empty())
    spawn_rotation_heal(RotationHealJob{std::move(*records), std::move(peer), std::nullopt, session.weak_from_this()});
  co_return Status{};
}

std::shared_ptr<AccountServices> make_account_services(std::weak_ptr<profile_gossip::ProfileGossip> gossip,
                                                       std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionAccountServices>(std::move(gossip), std::move(session));
}

}  // namespace pn::core_session
