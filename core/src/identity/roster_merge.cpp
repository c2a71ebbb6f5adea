// Merging another device's roster, and adding one certificate, by
// last-writer-wins per versioned attribute.
#include <cstdio>
#include <limits>

#include "identity/roster_store.hpp"

namespace pn {

Result<MergeResult> RosterStore::merge(std::vector<RosterEntry> incoming, const Versioned<std::uint64_t>& version) {
  if (incoming.size() > kRosterMergeCap) {
    std::fprintf(stderr, "roster merge: incoming %zu entries exceeds cap %zu, truncating\n", incoming.size(),
                 kRosterMergeCap);
    incoming.resize(kRosterMergeCap);
  }
  std::unordered_map<std::string, RosterEntry> valid;
  for (auto& e : incoming) {
    if (auto why = check_entry(e)) {
      std::fprintf(stderr, "roster merge: dropped invalid entry %s: %s\n", e.device_id.substr(0, 8).c_str(), why->c_str());
      continue;
    }
    valid.insert_or_assign(e.device_id, std::move(e));
  }
  MergeResult result;
  result.accepted = valid.size();

  Versioned<std::uint64_t> proposal;
  if (result.accepted > 0) {
    const std::uint64_t local_rev = state_.lock()->version.rev;
    const std::uint64_t ceiling = local_rev > std::numeric_limits<std::uint64_t>::max() - kRosterRevCeiling
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : local_rev + kRosterRevCeiling;
    proposal = version;
    if (version.rev > ceiling) {
      std::fprintf(stderr, "roster merge: clamped incoming rosterVersion.rev %llu \u2192 %llu (local %llu)\n",
                   static_cast<unsigned long long>(version.rev), static_cast<unsigned long long>(ceiling),
                   static_cast<unsigned long long>(local_rev));
      proposal.rev = ceiling;
    }
  }
  {
    auto s = state_.lock();
    if (result.accepted == 0) proposal = s->version;
    auto entries = s->entries;
    for (auto& [id, in] : valid) {
      auto it = entries.find(id);
      if (it == entries.end()) {
        entries.emplace(id, std::move(in));
        continue;
      }
      const RosterEntry& local = it->second;
      RosterEntry merged;
      merged.device_id = local.device_id;
      merged.name = newer_of(local.name, in.name);
      merged.last_active = newer_of(local.last_active, in.last_active);
      const RosterEntry& cert_from = newer_than(in.name, local.name) ? in : local;
      merged.device_pub = cert_from.device_pub;
      merged.cert_cbor = cert_from.cert_cbor;
      merged.cert_sig = cert_from.cert_sig;
      it->second = std::move(merged);
    }
    auto new_version = newer_of(s->version, proposal);
    result.changed = entries != s->entries || new_version != s->version;
    s->entries = std::move(entries);
    s->version = std::move(new_version);
  }
  if (result.changed) {
    if (auto r = save(); !r) return fail(r.error());
  }
  return result;
}

Result<bool> RosterStore::add_cert(crypto::ByteView body, const crypto::Signature64& sig, std::uint64_t name_rev,
                                   std::int64_t now) {
  auto entry = RosterEntry::from_cert(body, sig, name_rev, now);
  if (!entry) return fail(entry.error());
  if (auto why = check_entry(*entry)) {
    std::fprintf(stderr, "roster add_cert: dropped invalid entry %s: %s\n", entry->device_id.substr(0, 8).c_str(),
                 why->c_str());
    return false;
  }
  Versioned<std::uint64_t> proposal;
  {
    auto s = state_.lock();
    proposal = {s->version.value + 1, s->version.rev + 1, now, own_device_id_};
  }
  std::vector<RosterEntry> one;
  one.push_back(std::move(*entry));
  auto merged = merge(std::move(one), proposal);
  if (!merged) return fail(merged.error());
  return merged->changed;
}

}  // namespace pn
