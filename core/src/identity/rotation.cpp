#include "identity/rotation.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "identity/keystore/generate.hpp"
#include "identity/manager.hpp"
#include "identity/rotation_store.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::rotation {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

VersionedU64 from_wire(const control::WireVersioned<std::uint64_t>& w) { return {w.value, w.rev, w.ts, w.writer}; }

control::WireVersioned<std::uint64_t> to_wire(const VersionedU64& v) { return {v.value, v.rev, v.ts, v.writer}; }

CertBody rotated_body(const CertBody& current, const crypto::PublicKey32& new_account_pub) {
  CertBody b = current;
  b.aid = new_account_pub;
  b.v = 1;
  return b;
}

Result<control::AccountRotateWire> build_record(const AccountIdentity& old_identity,
                                                const crypto::Ed25519KeyPair& new_account,
                                                std::span<const KeptDevice> kept, std::string_view removed_device_id,
                                                const VersionedU64& new_version, crypto::RandomSource& random) {
  {
    std::vector<std::pair<crypto::PublicKey32, std::string>> keys;
    for (const auto& k : kept) keys.emplace_back(k.rotation_pub, k.device_id);
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (keys[i].first == keys[i - 1].first)
        return fail(ErrorKind::InvalidArgument,
                    "cannot rotate the account key: {} and {} publish the same rotation key", keys[i - 1].second,
                    keys[i].second);
    }
  }
  const auto eph = identity::keystore::generate_x25519_keypair(random);
  auto removed = codec::parse_device_id(removed_device_id);
  if (!removed) return fail(removed.error());

  std::vector<control::SealedEntryWire> entries;
  std::vector<crypto::PublicKey32> keys;
  for (const auto& device : kept) {
    const auto cert = sign_device_cert(rotated_body(device.body, new_account.public_key), new_account.seed.span());
    codec::SealPlaintext p;
    p.new_seed = new_account.seed;
    p.new_account_pub = new_account.public_key;
    p.cert_body = cert.body;
    p.cert_sig = cert.sig;
    const auto plaintext = codec::encode_seal_plaintext(p);
    auto shared = codec::x25519_shared(eph.secret.span(), device.rotation_pub);
    if (!shared) return fail(shared.error());
    const auto key = codec::seal_key(shared->span(), new_account.public_key, eph.public_key, device.rotation_pub);
    const auto aad = codec::seal_aad(*removed, device.rotation_pub, new_account.public_key, new_version);
    const auto env = codec::seal_entry(key.span(), aad, plaintext);
    entries.push_back({encoding::to_hex(device.rotation_pub), encoding::to_hex(env)});
    keys.push_back(device.rotation_pub);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.x25519_pub < b.x25519_pub; });

  auto message = codec::signing_message(old_identity.account.public_key, new_account.public_key, removed_device_id,
                                        new_version, keys);
  if (!message) return fail(message.error());
  const auto sig = crypto::ed25519_sign(old_identity.account.seed.span(), *message);

  control::AccountRotateWire r;
  r.v = 1;
  r.new_account_pub = encoding::to_hex(new_account.public_key);
  r.removed_device_id = std::string(removed_device_id);
  r.new_roster_version = to_wire(new_version);
  r.rot_eph_pub = encoding::to_hex(eph.public_key);
  r.sealed = std::move(entries);
  r.sig = encoding::to_hex(sig);
  return r;
}

namespace {

// What the checks of a received record found, before it is matched against
// this device's own keys.
struct Verified {
  codec::SealPlaintext sealed;
  codec::RecordFields fields;
  VersionedU64 version;
};

// The verification proper: a failure here is a refused record.
Result<Verified> verify_record(const control::AccountRotateWire& record, const codec::RecordFields& d,
                               const AccountIdentity& me, std::string_view own_device_id, const VersionedU64& epoch) {
  // Lower-cased: the signature covers the decoded id, so an upper-case
  // spelling of our own id must not pass as another device.
  if (lower(record.removed_device_id) == lower(own_device_id))
    return fail(ErrorKind::CertInvalid, "account-rotate removes self — rejected");

  // Freshness before the signature: a replay of a record already applied is
  // reported as such rather than as a signature under the key it replaced.
  const auto version = from_wire(record.new_roster_version);
  if (!codec::strictly_wins(version, epoch))
    return fail(ErrorKind::CertInvalid, "account-rotate newRosterVersion does not strictly win LWW (stale/replay)");
  auto message =
      codec::signing_message(me.account.public_key, d.new_account_pub, record.removed_device_id, version, d.keys);
  if (!message || !crypto::ed25519_verify(me.account.public_key, *message, d.sig))
    return fail(ErrorKind::CertInvalid, "account-rotate signature invalid under trusted old account key (a/e)");

  const auto mine = crypto::x25519_from_secret(me.x25519.secret.span());
  const auto at = std::find(d.keys.begin(), d.keys.end(), mine.public_key);
  if (at == d.keys.end()) return fail(ErrorKind::CertInvalid, "no sealed entry for this device — not in kept set (b)");
  const auto& env = d.envs[static_cast<std::size_t>(at - d.keys.begin())];

  auto removed = codec::parse_device_id(record.removed_device_id);
  if (!removed) return fail(removed.error());
  auto shared = codec::x25519_shared(mine.secret.span(), d.eph_pub);
  if (!shared) return fail(shared.error());
  const auto key = codec::seal_key(shared->span(), d.new_account_pub, d.eph_pub, mine.public_key);
  const auto aad = codec::seal_aad(*removed, mine.public_key, d.new_account_pub, version);
  auto plaintext = codec::open_entry(key.span(), aad, env);
  if (!plaintext) return fail(ErrorKind::CertInvalid, "sealed entry failed to open/authenticate (b)");
  auto sealed = codec::decode_seal_plaintext(*plaintext);
  if (!sealed) return fail(sealed.error());
  if (!crypto::ct_equal(sealed->new_account_pub, d.new_account_pub))
    return fail(ErrorKind::CertInvalid, "sealed newAccountPub disagrees with signed wire newAccountPub");
  auto body = identity::cert::verify_device_cert(sealed->cert_body, sealed->cert_sig, d.new_account_pub);
  if (!body) return fail(body.error());
  return Verified{std::move(*sealed), d, version};
}

// A verified seal that does not fit this device: not a refusal of the record
// but a fault of the device that made it.
Result<OpenedRecord> match_this_device(Verified v, const AccountIdentity& me) {
  if (crypto::ed25519_from_seed(v.sealed.new_seed.span()).public_key != v.fields.new_account_pub)
    return fail(ErrorKind::Internal, "install_rotation: new_seed does not derive new_account_pub");
  auto body = CertBody::from_cbor(v.sealed.cert_body);
  if (!body) return fail(body.error());
  if (body->did != me.device_pub) return fail(ErrorKind::Internal, "install_rotation: new self-cert did is not this device");
  if (body->aid != v.fields.new_account_pub)
    return fail(ErrorKind::Internal, "install_rotation: new self-cert aid != new_account_pub");
  OpenedRecord out;
  out.new_seed = v.sealed.new_seed;
  out.new_account_pub = v.fields.new_account_pub;
  out.new_cert = {std::move(v.sealed.cert_body), v.sealed.cert_sig};
  out.version = v.version;
  return out;
}

}  // namespace

bool signed_by(const control::AccountRotateWire& record, const crypto::PublicKey32& old_account_pub) {
  auto d = codec::decode_record_fields(record);
  if (!d) return false;
  auto message = codec::signing_message(old_account_pub, d->new_account_pub, record.removed_device_id,
                                        from_wire(record.new_roster_version), d->keys);
  return message && crypto::ed25519_verify(old_account_pub, *message, d->sig);
}

Result<OpenedRecord> open_record(const control::AccountRotateWire& record, const AccountIdentity& me,
                                 std::string_view own_device_id, const VersionedU64& epoch) {
  auto d = codec::decode_record_fields(record);
  if (!d) return fail(d.error());
  auto v = verify_record(record, *d, me, own_device_id, epoch);
  if (!v) return fail(v.error());
  return match_this_device(std::move(*v), me);
}

namespace {

constexpr std::string_view kRecoveryTarget = "pn::svc::recovery";

// The new seed into the key store, then the new certificate; the identity
// follows them.
Status apply_keys(IdentityManager& manager, const AccountIdentity& me, const OpenedRecord& opened,
                  const std::function<void(std::string_view)>& after_write) {
  auto& ks = *manager.keystore();
  if (auto r = ks.replace_account_seed(opened.new_seed.span()); !r) return fail(r.error());
  if (after_write) after_write("seed");
  if (auto r = SelfCert::write_file(manager, opened.new_cert); !r) {
    // Keep the key store and self_cert.bin in step: put the old seed back
    // (the stored record then finishes the install at the next open).
    if (auto back = ks.replace_account_seed(me.account.seed.span()); !back)
      log::error(log_targets::svc_account, {{"error", back.error().display()}},
                 "the old account seed could not be restored after a failed certificate write");
    return fail(r.error());
  }
  if (after_write) after_write("cert");
  SelfCertRecord rec;
  rec.aid = opened.new_account_pub;
  rec.did = me.device_pub;
  rec.account_id = key_id_hex(rec.aid);
  rec.device_id = key_id_hex(rec.did);
  rec.cert = opened.new_cert;
  manager.set_record(std::move(rec));
  return {};
}

Status install_one(InstallContext& ctx, RotationStore& store, const control::AccountRotateWire& record,
                   std::string_view peer) {
  const auto epoch_label = std::to_string(record.new_roster_version.rev);
  auto d = codec::decode_record_fields(record);
  if (!d) return fail(d.error());
  auto& manager = ctx.identity;
  auto& ks = *manager.keystore();
  auto me = ks.account_identity();
  if (!me) return fail(me.error());
  auto verified = verify_record(record, *d, *me, me->device_id, store.epoch());
  if (!verified) {
    log::warn(log_targets::svc_account, {{"peer", std::string(peer)}, {"epoch", epoch_label}},
              "rotation record REJECTED: {}", verified.error().display());
    return fail(verified.error());
  }
  auto opened = match_this_device(std::move(*verified), *me);
  if (!opened) return fail(opened.error());
  if (ctx.before_store)
    if (auto r = ctx.before_store(*me, record); !r) return fail(r.error());

  // The record goes down first: a restart that finds it while the key store
  // still holds the key it retired finishes the install from it, so no
  // device is ever left on a new key whose rotation it cannot hand on.
  if (auto r = store.record_installed(record, me->account.public_key); !r) return fail(r.error());
  if (ctx.after_write) ctx.after_write("record");
  if (auto r = apply_keys(manager, *me, *opened, ctx.after_write); !r) return fail(r.error());
  if (ks.recovery_record() && ctx.rewrap_escrow) {
    if (auto r = ctx.rewrap_escrow(opened->new_seed); !r)
      log::warn(kRecoveryTarget, "escrow re-wrap after rotation failed (retried on next reveal): {}",
                r.error().display());
  }
  if (ctx.account_changed) ctx.account_changed();
  roster::drop_cached(ctx.roster_cache);
  log::info(log_targets::svc_account, {{"peer", std::string(peer)}, {"epoch", epoch_label}},
            "account-seed rotation APPLIED");
  return {};
}

}  // namespace

Result<bool> finish_interrupted_install(IdentityManager& manager) {
  auto writes = manager.lock_writes();
  auto store = RotationStore::open(manager.data_dir(), manager);
  if (!store) return fail(store.error());
  const auto records = store->records();
  const auto retired = store->retired();
  if (records.empty() || retired.empty()) return false;
  auto me = manager.keystore()->account_identity();
  if (!me) return false;
  const auto& last = records.back();
  auto d = codec::decode_record_fields(last);
  if (!d) return fail(d.error());
  // Installed already, or the key store holds some other key than the one
  // this record retired: nothing was interrupted.
  if (d->new_account_pub == me->account.public_key) return false;
  if (encoding::to_hex(me->account.public_key) != retired.back()) return false;
  // Stored by this device after it verified it: only its freshness against
  // the epoch it already moved is not checked again.
  auto verified = verify_record(last, *d, *me, me->device_id, VersionedU64{});
  if (!verified) return fail(verified.error());
  auto opened = match_this_device(std::move(*verified), *me);
  if (!opened) return fail(opened.error());
  if (auto r = apply_keys(manager, *me, *opened, {}); !r) return fail(r.error());
  log::info(log_targets::svc_account, {{"epoch", std::to_string(last.new_roster_version.rev)}},
            "an interrupted account-seed rotation was finished from its stored record");
  return true;
}

Result<std::size_t> install_rotation(InstallContext& ctx, std::span<const control::AccountRotateWire> records,
                                     std::string_view peer) {
  // Installs run one at a time: two heals delivering the same record would
  // otherwise both verify it against the old epoch and apply it twice.
  auto writes = ctx.identity.lock_writes();
  auto store = RotationStore::open(ctx.identity.data_dir(), ctx.identity);
  if (!store) return fail(store.error());
  std::size_t applied = 0;
  for (const auto& record : records) {
    if (auto r = install_one(ctx, *store, record, peer); !r) return fail(r.error());
    ++applied;
  }
  return applied;
}

}  // namespace pn::rotation
