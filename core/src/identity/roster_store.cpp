#include "identity/roster_store.hpp"

#include <unistd.h>

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "identity/manager.hpp"
#include "identity/roster_codec.hpp"
#include "platform/fs/private_file.hpp"

namespace pn {

namespace {

constexpr std::array<std::uint8_t, 6> kHeader{'P', 'N', 'R', 'S', 1, 0};
std::atomic<std::uint64_t> g_save_counter{0};

template <class T>
roster_wire::WireVf<T> to_wire(const Versioned<T>& v) {
  return {v.value, v.rev, v.ts, v.writer};
}

}  // namespace

Result<RosterEntry> RosterEntry::from_cert(crypto::ByteView body, const crypto::Signature64& sig, std::uint64_t rev,
                                           std::int64_t now) {
  auto cert = CertBody::from_cbor(body);
  if (!cert) return fail(cert.error());
  RosterEntry e;
  e.device_id = key_id_hex(cert->did);
  e.name = {cert->name, rev, now, e.device_id};
  e.last_active = {cert->enrolled, 1, cert->enrolled, e.device_id};
  e.device_pub = cert->did;
  e.cert_cbor.assign(body.begin(), body.end());
  e.cert_sig = sig;
  return e;
}

control::RosterEntryWire RosterEntry::to_wire() const {
  control::RosterEntryWire w;
  w.device_id = device_id;
  w.device_pub = encoding::to_hex(device_pub);
  w.cert_body = encoding::to_hex(cert_cbor);
  w.cert_sig = encoding::to_hex(cert_sig);
  w.display_name = {name.value, name.rev, name.ts, name.writer};
  w.last_active_at = {last_active.value, last_active.rev, last_active.ts, last_active.writer};
  return w;
}

control::RosterSync to_roster_sync(const RosterState& state) {
  control::RosterSync sync;
  sync.roster_version = {state.version.value, state.version.rev, state.version.ts, state.version.writer};
  for (const auto& [id, e] : state.entries) sync.entries.push_back(e.to_wire());
  return sync;
}

RosterStore::RosterStore(std::filesystem::path data_dir, std::string own_device_id, crypto::PublicKey32 account_pub,
                         RosterState state)
    : data_dir_(std::move(data_dir)), own_device_id_(std::move(own_device_id)), account_pub_(account_pub) {
  *state_.lock() = std::move(state);
}

std::string RosterStore::encode(const RosterState& state) {
  roster_wire::WireRoster w;
  w.version = to_wire(state.version);
  w.entries.reserve(state.entries.size());
  for (const auto& [id, e] : state.entries) {
    w.entries.push_back({e.device_id, to_wire(e.name), to_wire(e.last_active), encoding::to_hex(e.device_pub),
                         encoding::to_hex(e.cert_cbor), encoding::to_hex(e.cert_sig)});
  }
  std::string out(kHeader.begin(), kHeader.end());
  out += record::write(w);
  return out;
}

Status RosterStore::save() {
  auto serial = save_lock_.lock();
  const std::string bytes = encode(snapshot());
  const auto target = data_dir_ / std::string(kRosterFile);
  const auto temp = std::filesystem::path(fmt::format("{}.tmp.{}.{}", target.string(), ::getpid(), g_save_counter++));
  auto r = fs_util::replace_private_file(target, temp, crypto::as_bytes(bytes));
  if (r) return {};
  const auto text = fs_util::error_text(r.error().error);
  if (r.error().stage == fs_util::WriteStage::Rename) return fail(ErrorKind::Io, "rename roster: {}", text);
  return fail(ErrorKind::Io, "write roster: {}", text);
}

std::optional<std::string> RosterStore::check_entry(const RosterEntry& entry) const {
  auto cert = identity::cert::verify_device_cert(entry.cert_cbor, entry.cert_sig, account_pub_);
  if (!cert) return "cert verify failed: " + cert.error().display();
  if (key_id_hex(cert->did) != entry.device_id) return std::string("device_id key does not match cert did");
  if (entry.device_pub != cert->did) return std::string("entry device_pub does not match cert did");
  return std::nullopt;
}

RosterState RosterStore::snapshot() const { return *state_.lock(); }

std::vector<RosterEntry> RosterStore::list_devices() const {
  std::vector<RosterEntry> out;
  {
    auto s = state_.lock();
    out.reserve(s->entries.size());
    for (const auto& [id, e] : s->entries) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [&](const RosterEntry& a, const RosterEntry& b) {
    const bool a_own = a.device_id == own_device_id_, b_own = b.device_id == own_device_id_;
    if (a_own != b_own) return a_own;
    return a.device_id < b.device_id;
  });
  return out;
}

Result<bool> RosterStore::update_self(crypto::ByteView body, const crypto::Signature64& sig, std::int64_t now) {
  auto cert = CertBody::from_cbor(body);
  if (!cert) return fail(cert.error());
  const auto device_id = key_id_hex(cert->did);
  bool changed = false;
  {
    auto s = state_.lock();
    auto it = s->entries.find(device_id);
    const std::uint64_t rev = it == s->entries.end() ? 1 : it->second.name.rev + 1;
    auto entry = RosterEntry::from_cert(body, sig, rev, now);
    if (!entry) return fail(entry.error());
    changed = it == s->entries.end() || it->second != *entry;
    s->entries.insert_or_assign(device_id, std::move(*entry));
    s->version = {s->version.value + 1, s->version.rev + 1, now, own_device_id_};
  }
  if (auto r = save(); !r) return fail(r.error());
  return changed;
}

namespace roster {

Result<std::shared_ptr<RosterStore>> open_cached(RosterCache& cache, const std::filesystem::path& data_dir,
                                                 const IdentityManager& manager) {
  auto slot = cache.lock();
  if (*slot) return *slot;
  auto store = RosterStore::open(data_dir, manager);
  if (!store) return fail(store.error());
  *slot = *store;
  return *store;
}

void drop_cached(RosterCache& cache) { cache.lock()->reset(); }

}  // namespace roster
}  // namespace pn
