// Opening the roster store from roster.bin, re-checking every foreign entry.
#include <cstdio>

#include "domain/crypto/encoding.hpp"
#include "domain/record/store_file.hpp"
#include "identity/manager.hpp"
#include "identity/roster_codec.hpp"
#include "identity/roster_store.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"

namespace pn {

namespace {

template <class T>
Versioned<T> from_wire(const roster_wire::WireVf<T>& w) {
  return {w.value, w.rev, w.ts, w.writer};
}

Result<RosterState> parse_file(std::string_view bytes) {
  if (bytes.size() < 6 || bytes.substr(0, 4) != "PNRS" || bytes[4] != 1 || bytes[5] != 0)
    return fail(ErrorKind::Internal, "roster file malformed (magic)");
  auto wire = record::read<roster_wire::WireRoster>(bytes.substr(6));
  if (!wire) return fail(ErrorKind::Internal, "roster file malformed (json): {}", wire.error().display());
  RosterState state;
  state.version = from_wire(wire->version);
  for (const auto& w : wire->entries) {
    RosterEntry e;
    e.device_id = w.device_id;
    e.name = from_wire(w.name);
    e.last_active = from_wire(w.last_active);
    auto pub = encoding::from_hex_array<32>(w.device_pub);
    if (!pub) return fail(ErrorKind::Internal, "roster entry bad device_pub");
    auto cbor = encoding::from_hex(w.cert_cbor);
    if (!cbor) return fail(ErrorKind::Internal, "roster entry bad cert_cbor");
    auto sig = encoding::from_hex_array<64>(w.cert_sig);
    if (!sig) return fail(ErrorKind::Internal, "roster entry bad cert_sig");
    e.device_pub = *pub;
    e.cert_cbor = std::move(*cbor);
    e.cert_sig = *sig;
    state.entries.insert_or_assign(e.device_id, std::move(e));
  }
  return state;
}

}  // namespace

Result<std::shared_ptr<RosterStore>> RosterStore::open(const std::filesystem::path& data_dir,
                                                       const IdentityManager& manager) {
  auto identity = manager.keystore()->account_identity();
  if (!identity) return fail(identity.error());
  auto self = manager.self_cert();
  if (!self) return fail(PnError::no_account());
  const std::int64_t now = manager.clock().unix_now_ms();
  auto cert = CertBody::from_cbor(self->body);
  if (!cert) return fail(cert.error());
  if (cert->aid != identity->account.public_key)
    return fail(ErrorKind::Internal, "roster open: self-cert aid != account_pub");
  const std::string own = key_id_hex(cert->did);

  RosterState state;
  const auto path = data_dir / std::string(kRosterFile);
  auto file = fs_util::read_file(path);
  Result<RosterState> parsed = fail(PnError::no_account());
  if (file) {
    parsed = parse_file(*file);
  } else if (file.error() != std::errc::no_such_file_or_directory) {
    parsed = fail(ErrorKind::Io, "read roster: {}", file.error().message());
  }
  if (file && !parsed) {
    // A damaged roster must not keep the session from opening: the copy is
    // set aside and the roster starts again from this device's certificate;
    // the other devices come back with the next roster exchange.
    log::warn(log_targets::svc_identity, {{"error", parsed.error().display()}},
              "roster.bin is damaged; starting the roster afresh");
    (void)record::set_aside_damaged(path, "roster store roster.bin is damaged");
  } else if (!file && parsed.error().kind() == ErrorKind::Io) {
    log::warn(log_targets::svc_identity, {{"error", parsed.error().display()}},
              "roster.bin cannot be read; starting the roster afresh");
    (void)record::set_aside_damaged(path, "roster store roster.bin cannot be read");
  }
  if (!parsed) {
    auto entry = RosterEntry::from_cert(self->body, self->sig, 1, now);
    if (!entry) return fail(entry.error());
    state.entries.emplace(own, std::move(*entry));
    state.version = {1, 1, now, own};
  } else {
    state = std::move(*parsed);
    auto stored = state.entries.find(own);
    std::uint64_t rev = 1;
    if (stored != state.entries.end() && stored->second.name.rev != 0) rev = stored->second.name.rev;
    auto fresh = RosterEntry::from_cert(self->body, self->sig, rev, now);
    if (!fresh) return fail(fresh.error());
    // The stored name counts as local and wins ties.
    if (stored != state.entries.end() && !newer_than(fresh->name, stored->second.name)) fresh->name = stored->second.name;
    state.entries.insert_or_assign(own, std::move(*fresh));
  }

  auto store = std::make_shared<RosterStore>(data_dir, own, identity->account.public_key, RosterState{});
  std::vector<std::pair<std::string, std::string>> dropped;
  {
    auto s = store->state_.lock();
    *s = std::move(state);
    for (auto it = s->entries.begin(); it != s->entries.end();) {
      if (it->first != own) {
        if (auto why = store->check_entry(it->second)) {
          dropped.emplace_back(it->first.substr(0, 8), std::move(*why));
          it = s->entries.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (const auto& [id, why] : dropped) std::fprintf(stderr, "roster open: dropped foreign/invalid entry %s: %s\n", id.c_str(), why.c_str());
  if (auto r = store->save(); !r) return fail(r.error());
  return store;
}

}  // namespace pn
