/*
 * Trades seed rotations with the account's sibling devices and installs what they hand over. An
 * initiator dials a sibling and blocks until the exchange is done, while a responder answers in a
 * coroutine and leaves the install to a thread of its own. These paths, the heal queue and
 * install_later meet in install, and a pending certificate goes through reverify afterwards,
 * because it is checked against the account key the install left. The running flag gates new work,
 * and the background threads hold the service weakly, so it can be destroyed while they wait.
 */
#include "session/seed_epoch/seed_epoch_service.hpp"

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/identities.hpp"
#include "identity/manager.hpp"
#include "identity/rotation.hpp"
#include "identity/rotation_store.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "session/account/account.hpp"
#include "session/account_move/move_recorder.hpp"
#include "session/nearby_send/sibling_anchors.hpp"
#include "session/receive_drivers/accept_identity.hpp"
#include "session/roster/roster_service.hpp"
#include "session/seed_epoch/heal_queue.hpp"

namespace pn::seed_epoch {

namespace {

PnError stopped() { return PnError(ErrorKind::Transport, std::string(kStoppedText)); }

}  // namespace

Result<rotation::codec::VersionedU64> StoreEpochSource::epoch() {
  auto store = RotationStore::open(identity_->data_dir(), *identity_);
  if (!store) return fail(store.error());
  return store->epoch();
}

Result<seed_rotation::Records> StoreEpochSource::records_newer_than(const rotation::codec::VersionedU64& theirs) {
  auto store = RotationStore::open(identity_->data_dir(), *identity_);
  if (!store) return fail(store.error());
  return store->records_newer_than(theirs);
}

SeedEpochService::SeedEpochService(SeedEpochParts parts) : parts_(std::move(parts)) {}

// Closing the queue ends the loop in start's thread, which shares ownership of the queue and could
// otherwise go on waiting after the service is gone.
SeedEpochService::~SeedEpochService() {
  if (parts_.heals) parts_.heals->close();
}

// The service must already be owned by a shared_ptr: without one weak_from_this is empty and the
// thread leaves at its first job.
void SeedEpochService::start() {
  // Set before the queue opens: heal returns at once while the flag is false, so a job taken
  // earlier would be dropped.
  running_.store(true);
  if (!parts_.heals) return;
  parts_.heals->open();
  // The queue's rotations one after another, each install holding the
  // service for its own length only.
  auto thread = spawn_os_thread("pn-rotate-heal", [weak = weak_from_this(), heals = parts_.heals] {
    // While it waits here the thread owns the queue but not the service. A strong reference held
    // across next() would keep the destructor, and the close it makes, from running.
    while (auto job = heals->next()) {
      auto self = weak.lock();
      if (!self) return;
      self->heal(HealJob{std::move(job->records), std::move(job->from), std::nullopt});
    }
  });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

void SeedEpochService::async_stop() {
  running_.store(false);
  if (parts_.heals) parts_.heals->close();
}

Result<std::size_t> SeedEpochService::install(const seed_rotation::Records& records, const std::string& peer) {
  rotation::InstallContext ctx{*parts_.identity, parts_.roster->cache(),
                               [escrow = parts_.escrow](const crypto::SecretKey32& seed) {
                                 return escrow->rewrap_escrow(seed);
                               },
                               [changes = parts_.account_changes] { changes->follow_up(); }};
  if (parts_.moves)
    ctx.before_store = [moves = parts_.moves](const AccountIdentity& me, const control::AccountRotateWire& record) {
      return moves->record_install(me, record);
    };
  auto applied = rotation::install_rotation(ctx, records, peer);
  if (!records.empty()) parts_.receivers->refresh_accept_identity();
  if (parts_.moves) {
    // Each record's move runs once it is installed; the one that failed goes.
    const std::size_t done = applied ? *applied : 0;
    // With three records and a count of 2, indexes 0 and 1 are marked installed; index 2 equals
    // done and is visited too, but stays untouched because the call succeeded.
    for (std::size_t i = 0; i < records.size() && i <= done; ++i) {
      auto pub = encoding::from_hex_array<32>(records[i].new_account_pub);
      if (!pub) continue;
      if (i < done)
        parts_.moves->installed(key_id_hex(*pub));
      else if (!applied)
        parts_.moves->discard(key_id_hex(*pub));
    }
  }
  return applied;
}

// Call it only after the install has succeeded: the account identity is read from the keystore
// here, so the certificate is checked against the key the rotation put in place.
Status SeedEpochService::reverify(const SignedCertBody& cert, const std::string& peer) {
  // Its old certificate, under the retired key, left the roster when it
  // reopened under the new key.
  auto me = parts_.identity->keystore()->account_identity();
  if (!me) return fail(me.error());
  if (auto ok = seed_rotation::reverify_pending_cert(me->account.public_key, cert, peer); !ok) return ok;
  auto roster = parts_.roster->store();
  if (!roster) return fail(roster.error());
  auto added = (*roster)->add_cert(cert.body, cert.sig, 0, parts_.clock->unix_now_ms());
  if (!added) return fail(added.error());
  return {};
}

Status SeedEpochService::exchange(const std::string& peer_device_id) {
  if (!running()) return fail(stopped());
  auto anchor = parts_.anchors->dial_sibling_anchor(peer_device_id);
  if (!anchor) return fail(anchor.error());
  auto done = exchange_over(std::move(*anchor), peer_device_id);
  if (!done) return fail(done.error());
  return {};
}

Result<std::uint64_t> SeedEpochService::deliver(const std::string& peer_device_id) {
  if (!running()) return fail(stopped());
  auto anchor = parts_.anchors->dial_sibling_any(peer_device_id);
  if (!anchor) return fail(anchor.error());
  auto theirs = exchange_over(std::move(*anchor), peer_device_id);
  if (!theirs) return fail(theirs.error());
  return theirs->rev;
}

Result<rotation::codec::VersionedU64> SeedEpochService::exchange_over(ControlTransportHandle anchor,
                                                                      const std::string& peer_device_id) {
  auto me = outbound::cert_kex_identity(*parts_.identity);
  if (!me) return fail(me.error());
  auto store = RotationStore::open(parts_.identity->data_dir(), *parts_.identity);
  if (!store) return fail(store.error());
  seed_rotation::ExchangeInput in;
  // Reads me->account_key, so it has to come before *me is moved into the input below.
  in.trusted_account_keys = store->account_key_chain(me->account_key);
  for (auto& id : store->removed_device_ids()) in.removed_device_ids.insert(id);
  in.identity = std::move(*me);
  // A local is enough: block_on returns only when the exchange has finished, so the source
  // outlives its use.
  StoreEpochSource source(parts_.identity);
  auto result = parts_.runtime->block_on(
      seed_rotation::run_exchange_within_limit(source, std::move(anchor), *parts_.clock, std::move(in), peer_device_id));
  if (!result) return fail(result.error());
  // Install first, then the certificate: a failed install returns here and the pending certificate
  // is not looked at.
  if (!result->records.empty())
    if (auto applied = install(result->records, peer_device_id); !applied) return fail(applied.error());
  if (result->pending_cert)
    if (auto ok = reverify(*result->pending_cert, peer_device_id); !ok) return fail(ok.error());
  // The epoch the sibling announced during the exchange, not the local one after the install.
  return result->theirs;
}

// A stopped service or an empty list drops the call silently, as there is no result to report it
// in.
void SeedEpochService::install_later(seed_rotation::Records records, std::string from) {
  if (!running() || records.empty()) return;
  spawn_heal(HealJob{std::move(records), std::move(from), std::nullopt});
}

boost::asio::awaitable<Status> SeedEpochService::answer(std::weak_ptr<SeedEpochService> service,
                                                        ControlTransportHandle sealed, std::string peer,
                                                        control::SeedEpoch announce,
                                                        std::optional<SignedCertBody> pending) {
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<Clock> clock;
  {
    // The strong reference ends with this block, so a slow peer does not keep the service alive
    // across the co_await. The identity and the clock are held on their own because the exchange
    // still needs them.
    auto self = service.lock();
    if (!self || !self->running()) co_return fail(stopped());
    identity = self->parts_.identity;
    clock = self->parts_.clock;
  }
  StoreEpochSource source(identity);
  auto answered = seed_rotation::answer_seed_epoch(source, std::move(sealed), *clock, peer, announce.epoch, pending);
  auto records = co_await std::move(answered);
  if (!records) co_return fail(records.error());
  if (records->empty()) co_return Status{};
  // Locked afresh, since the service may have been destroyed during the wait. A mere stop is
  // caught later by heal, which tests the flag itself.
  auto self = service.lock();
  if (!self) co_return fail(stopped());
  // Success from here on means the heal thread was started; an install that fails afterwards shows
  // only in the log.
  self->spawn_heal(HealJob{std::move(*records), std::move(peer), std::move(pending)});
  co_return Status{};
}

// The install blocks on the escrow's server and may restart discovery,
// which waits on the runtime: a plain thread, holding the service weakly.
void SeedEpochService::spawn_heal(HealJob job) {
  auto thread = spawn_os_thread("pn-rotate-heal", [weak = weak_from_this(), job = std::move(job)]() mutable {
    // With the service gone the job is dropped; otherwise this reference keeps it alive until heal
    // returns.
    if (auto self = weak.lock()) self->heal(std::move(job));
  });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

// Runs on a heal thread with no caller to answer to, so failures end in the log. The flag is
// tested once, at the start: a stop that arrives during an install does not cut it short.
void SeedEpochService::heal(HealJob job) {
  if (!running()) return;
  if (auto applied = install(job.records, job.peer); !applied) {
    log::warn(log_targets::svc_account, {{"peer", job.peer}}, "seed heal failed: {}", applied.error().message());
    return;
  }
  if (!job.pending_cert) return;
  if (auto ok = reverify(*job.pending_cert, job.peer); !ok)
    log::warn(log_targets::svc_account, {{"peer", job.peer}},
              "rotation-heal: the delivering peer never became an authenticated sibling: {}", ok.error().message());
}

}  // namespace pn::seed_epoch
