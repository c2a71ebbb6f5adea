#include "identity/rotation.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "identity/keystore/generate.hpp"
#include "identity/manager.hpp"
#include "identity/rotation_store.hpp"
#include "obs/log/log.hpp"

namespace pn::rotation {

namespace {

constexpr std::string_view kTarget = "pn::svc::account";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct DecodedRecord {
  crypto::Signature64 sig{};
  crypto::PublicKey32 new_account_pub{};
  crypto::PublicKey32 eph_pub{};
  std::vector<crypto::PublicKey32> keys;
  std::vector<crypto::Bytes> envs;
};

Result<DecodedRecord> decode_fields(const control::AccountRotateWire& r) {
  auto malformed = [](std::string_view field) { return fail(ErrorKind::Protocol, "account-rotate: malformed {}", field); };
  DecodedRecord d;
  auto sig = encoding::from_hex_array<64>(r.sig);
  if (!sig) return malformed("sig");
  d.sig = *sig;
  for (const auto& e : r.sealed) {
    auto key = encoding::from_hex_array<32>(e.x25519_pub);
    if (!key) return malformed("sealed x25519Pub");
    auto env = encoding::from_hex(e.env);
    if (!env) return malformed("sealed env");
    d.keys.push_back(*key);
    d.envs.push_back(std::move(*env));
  }
  auto account = encoding::from_hex_array<32>(r.new_account_pub);
  if (!account) return malformed("newAccountPub");
  d.new_account_pub = *account;
  auto eph = encoding::from_hex_array<32>(r.rot_eph_pub);
  if (!eph) return malformed("rotEphPub");
  d.eph_pub = *eph;
  // Every entry shares the all-zero nonce: one entry per recipient key only.
  auto sorted = d.keys;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return fail(ErrorKind::Protocol, "account-rotate: duplicate sealed x25519Pub");
  return d;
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

Result<OpenedRecord> open_record(const control::AccountRotateWire& record, const AccountIdentity& me,
                                 std::string_view own_device_id, const VersionedU64& epoch) {
  auto d = decode_fields(record);
  if (!d) return fail(d.error());
  if (lower(record.removed_device_id) == lower(own_device_id))
    return fail(ErrorKind::CertInvalid, "account-rotate removes self — rejected");

  const auto version = from_wire(record.new_roster_version);
  auto message =
      codec::signing_message(me.account.public_key, d->new_account_pub, record.removed_device_id, version, d->keys);
  if (!message || !crypto::ed25519_verify(me.account.public_key, *message, d->sig))
    return fail(ErrorKind::CertInvalid, "account-rotate signature invalid under trusted old account key (a/e)");
  if (!codec::strictly_wins(version, epoch))
    return fail(ErrorKind::CertInvalid, "account-rotate newRosterVersion does not strictly win LWW (stale/replay)");

  const auto mine = crypto::x25519_from_secret(me.x25519.secret.span());
  const auto at = std::find(d->keys.begin(), d->keys.end(), mine.public_key);
  if (at == d->keys.end()) return fail(ErrorKind::CertInvalid, "no sealed entry for this device — not in kept set (b)");
  const auto& env = d->envs[static_cast<std::size_t>(at - d->keys.begin())];

  auto removed = codec::parse_device_id(record.removed_device_id);
  if (!removed) return fail(removed.error());
  auto shared = codec::x25519_shared(mine.secret.span(), d->eph_pub);
  if (!shared) return fail(shared.error());
  const auto key = codec::seal_key(shared->span(), d->new_account_pub, d->eph_pub, mine.public_key);
  const auto aad = codec::seal_aad(*removed, mine.public_key, d->new_account_pub, version);
  auto plaintext = codec::open_entry(key.span(), aad, env);
  if (!plaintext) return fail(ErrorKind::CertInvalid, "sealed entry failed to open/authenticate (b)");
  auto sealed = codec::decode_seal_plaintext(*plaintext);
  if (!sealed) return fail(sealed.error());
  if (!crypto::ct_equal(sealed->new_account_pub, d->new_account_pub))
    return fail(ErrorKind::CertInvalid, "sealed newAccountPub disagrees with signed wire newAccountPub");

  auto body = identity::cert::verify_device_cert(sealed->cert_body, sealed->cert_sig, d->new_account_pub);
  if (!body) return fail(body.error());
  if (body->aid != d->new_account_pub)
    return fail(ErrorKind::CertInvalid, "install_rotation: new self-cert aid != new_account_pub");
  if (body->did != me.device_pub) return fail(ErrorKind::CertInvalid, "install_rotation: new self-cert did is not this device");
  if (crypto::ed25519_from_seed(sealed->new_seed.span()).public_key != d->new_account_pub)
    return fail(ErrorKind::CertInvalid, "install_rotation: new_seed does not derive new_account_pub");

  OpenedRecord out;
  out.new_seed = sealed->new_seed;
  out.new_account_pub = d->new_account_pub;
  out.new_cert = {std::move(sealed->cert_body), sealed->cert_sig};
  out.version = version;
  return out;
}

namespace {

// A record refused by its checks changes nothing; a failure after the keys
// were replaced is not a refusal and is reported as such.
struct InstallFailure {
  PnError error;
  bool refused = true;
};

std::expected<void, InstallFailure> install_one(InstallContext& ctx, const control::AccountRotateWire& record,
                                                std::string_view device_id) {
  auto refuse = [](PnError e) { return std::unexpected(InstallFailure{std::move(e), true}); };
  auto& manager = ctx.identity;
  auto& ks = *manager.keystore();
  auto me = ks.account_identity();
  if (!me) return refuse(me.error());
  auto store = RotationStore::open(manager.data_dir(), manager);
  if (!store) return refuse(store.error());
  auto opened = open_record(record, *me, device_id, store->epoch());
  if (!opened) return refuse(opened.error());

  if (auto r = ks.replace_account_seed(opened->new_seed.span()); !r) return refuse(r.error());
  if (auto r = SelfCert::write_file(manager, opened->new_cert); !r) {
    // Keep the key store and self_cert.bin in step: put the old seed back.
    if (auto back = ks.replace_account_seed(me->account.seed.span()); !back)
      log::error(kTarget, {{"error", back.error().display()}},
                 "the old account seed could not be restored after a failed certificate write");
    return refuse(r.error());
  }
  SelfCertRecord rec;
  rec.aid = opened->new_account_pub;
  rec.did = me->device_pub;
  rec.account_id = key_id_hex(rec.aid);
  rec.device_id = key_id_hex(rec.did);
  rec.cert = opened->new_cert;
  const std::string account_label = rec.account_id.substr(0, 8);
  manager.set_record(std::move(rec));
  roster::drop_cached(ctx.roster_cache);
  if (auto r = store->record_installed(record, me->account.public_key); !r) {
    log::warn(kTarget, {{"error", r.error().display()}},
              "account-seed rotation APPLIED, but the rotation store could not be written");
    return std::unexpected(InstallFailure{r.error(), false});
  }
  if (ctx.rewrap_escrow) {
    if (auto r = ctx.rewrap_escrow(); !r)
      log::warn(kTarget, "escrow re-wrap after rotation failed (retried on next reveal): {}", r.error().display());
  }
  log::info(kTarget, {{"account", account_label}}, "account-seed rotation APPLIED");
  return {};
}

}  // namespace

Status install_rotation(InstallContext& ctx, std::span<const control::AccountRotateWire> records,
                        std::string_view device_id) {
  // One writer at a time from reading the epoch and the keys to the last write.
  auto writes = ctx.identity.lock_writes();
  std::optional<PnError> first;
  for (const auto& record : records) {
    if (auto r = install_one(ctx, record, device_id); !r) {
      if (r.error().refused) log::warn(kTarget, "rotation record REJECTED: {}", r.error().error.display());
      if (!first) first = r.error().error;
    }
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace pn::rotation
