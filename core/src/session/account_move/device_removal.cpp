/*
 * Replaces the account key so that one device is left out: it sorts the roster into kept and
 * removed devices, builds a rotation record for the kept ones and installs it here. The request,
 * the keys and the stored epoch are checked before the claim goes to the server. From there the
 * order is claim, book entry, install, and a failure undoes the earlier steps in reverse. Once the
 * install has succeeded nothing is undone: the receivers' notice, the kept certificates and the
 * host's calls follow, and a certificate that cannot be restored is only logged.
 */
#include "session/account_move/device_removal.hpp"

#include <limits>

#include "identity/manager.hpp"
#include "identity/rotation.hpp"
#include "identity/rotation_store.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/account_link/link_service.hpp"

namespace pn::device_removal {

namespace {

constexpr std::int64_t kNoticeLifetimeMs = 60'000;

// Folds ASCII letters only, so the result does not depend on the locale: "AB-1f" becomes "ab-1f".
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<std::string> rotate_account_identity(IdentityManager& identity, RosterCache& roster_cache,
                                            const std::shared_ptr<RemovalHost>& host, const RemovalRequest& request) {
  auto& ks = *identity.keystore();
  auto me = ks.account_identity();
  if (!me) return fail(me.error());

  auto roster = roster::open_cached(roster_cache, identity.data_dir(), identity);
  if (!roster) return fail(roster.error());
  // Taken now because the install empties the roster cache; the certificates added again at the
  // end carry these name revs.
  std::map<std::string, std::uint64_t> name_revs;
  for (const auto& [id, e] : (*roster)->snapshot().entries) name_revs[id] = e.name.rev;

  // The ids below are compared as exact strings, so an id typed in capitals has to be folded
  // before it can match one derived from a certificate.
  const std::string removed_id = lower(request.removed_device_id);
  std::vector<rotation::KeptDevice> devices;
  std::optional<crypto::PublicKey32> removed_pub;
  std::vector<std::string> missing;
  // The order of the branches matters. The removed device is matched first, so it is found even
  // when the server already lists it as revoked, and this device uses its own key, so it needs no
  // published one. Other revoked devices drop out silently, while a device without a rotation key
  // is collected so that the error can name all of them at once.
  for (const auto& cert : request.roster_devices) {
    auto body = CertBody::from_cbor(cert.body);
    if (!body) return fail(body.error());
    const auto id = key_id_hex(body->did);
    if (id == removed_id) {
      removed_pub = body->did;
    } else if (id == me->device_id) {
      devices.push_back({id, std::move(*body), me->x25519.public_key});
    } else if (request.revoked.contains(id)) {
      continue;
    } else if (auto key = request.rotation_keys.find(id); key != request.rotation_keys.end()) {
      devices.push_back({id, std::move(*body), key->second});
    } else {
      missing.push_back(id);
    }
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& id : missing) list += (list.empty() ? "" : ", ") + id;
    return fail(ErrorKind::InvalidArgument,
                "cannot rotate the account key: no published rotation key for {} — those devices must reach the "
                "server once before a removal",
                list);
  }

  auto store = RotationStore::open(identity.data_dir(), identity);
  if (!store) return fail(store.error());
  // An unknown epoch could give a record the kept devices refuse as stale
  // after this device already switched keys.
  if (!store->readable())
    return fail(ErrorKind::Internal,
                "cannot rotate the account key: rotations.bin did not read (its copy is set aside); a rotation "
                "received from another device of the account mends it");
  const auto epoch = store->epoch();
  // Both counters go up by one: a stored epoch of value 4 and rev 7 gives value 5 and rev 8.
  const rotation::VersionedU64 version{epoch.value + 1, epoch.rev + 1, identity.clock().unix_now_ms(), me->device_id};

  // Had this device named itself, the loop above would have taken it for the removed one and left
  // it out of the kept devices, so this must stop before a record is built.
  if (removed_id == me->device_id)
    return fail(ErrorKind::InvalidArgument, "cannot remove self via remove_device — use wipe_account");
  if (!removed_pub) return fail(ErrorKind::UnknownDevice, "device {} not in roster", request.removed_device_id);

  const auto new_account = crypto::generate_ed25519_keypair(ks.random());
  auto record = rotation::build_record(*me, new_account, devices, request.removed_device_id, version, ks.random());
  if (!record) return fail(record.error());
  const std::string new_account_id = key_id_hex(new_account.public_key);

  // A second remover of the account at this moment learns of this one there.
  auto claimed = host->claim(*me, *record);
  if (!claimed) return fail(claimed.error());

  // What the rotation leaves to do, signed now with the key it retires.
  const std::int64_t now_s = identity.clock().unix_now_ms() / 1000;
  const std::int64_t roster_version = host->roster_version();
  account_move::Move move;
  move.from = me->account_id;
  move.to = new_account_id;
  move.rev = version.rev;
  move.release = account_link::service::revocation(me->account_id, me->device_id, now_s, roster_version,
                                                   me->account.seed.span());
  move.removed = removed_id;
  move.revoke_removed =
      account_link::service::revocation(me->account_id, removed_id, now_s, roster_version, me->account.seed.span());
  move.claim = *claimed;
  // The phrase reaches the old account's escrow through its handles.
  move.escrow_from = ks.recovery_record().has_value();
  // This device installs the record itself below, so only the other kept devices wait for a
  // delivery.
  for (const auto& k : devices)
    if (k.device_id != me->device_id) move.deliver.push_back(k.device_id);
  // Without a book entry a crash after the install would lose the remaining steps, so a failed
  // write ends the removal here; only the claim has to be taken back.
  if (auto r = host->record_move(std::move(move)); !r) {
    host->withdraw(*me, *record);
    return fail(r.error());
  }

  // The account move writes the new account's escrow once registered there.
  rotation::InstallContext ctx{identity, roster_cache, {}, [] {}};
  const std::vector<control::AccountRotateWire> one{*record};
  // The last point that can fail the removal. The book entry goes first, then the claim, and the
  // old key stays in use.
  if (auto r = rotation::install_rotation(ctx, one, me->device_id); !r) {
    host->discard_move(new_account_id);
    host->withdraw(*me, *record);
    return fail(r.error());
  }

  ReceiverRotationNotice notice;
  notice.old_account_pub = me->account.public_key;
  for (const auto& k : devices) notice.kept_device_pubs.push_back(k.body.did);
  notice.removed_device_pub = *removed_pub;
  const auto now = identity.clock().monotonic_ms();
  // Compared by subtraction so that the sum cannot overflow: a clock at 5,000 gives a deadline of
  // 65,000, and one within 60,000 of the largest value gives that largest value.
  notice.deadline_ms = now > std::numeric_limits<std::int64_t>::max() - kNoticeLifetimeMs
                           ? std::numeric_limits<std::int64_t>::max()
                           : now + kNoticeLifetimeMs;
  host->replace_rotation_notices(notice);

  // The kept devices' certificates under the new key, back in the roster
  // (the install emptied the cache; the store opens afresh under the new key).
  for (const auto& k : devices) {
    const auto cert = sign_device_cert(rotation::rotated_body(k.body, new_account.public_key), new_account.seed.span());
    // A device the roster had no entry for starts at name rev 1.
    const auto rev = name_revs.contains(k.device_id) ? name_revs[k.device_id] : 1;
    auto store_now = roster::open_cached(roster_cache, identity.data_dir(), identity);
    Result<bool> added = store_now ? (*store_now)->add_cert(cert.body, cert.sig, rev, identity.clock().unix_now_ms())
                                   : Result<bool>(std::unexpected(store_now.error()));
    // The key has already changed, so one certificate that fails does not stop the others or the
    // removal.
    if (!added)
      log::warn(log_targets::svc_account, "kept device cert not restored after rotation: {}", added.error().display());
  }
  host->notify_roster_listener();
  host->account_changed();
  host->run_moves(new_account_id);
  auto account = identity.account_id();
  // The removal is done by now, so an id that cannot be read gives an empty string and not an
  // error.
  return account ? *account : std::string();
}

}  // namespace pn::device_removal
