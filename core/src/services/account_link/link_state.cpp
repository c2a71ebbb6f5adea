#include "services/account_link/link_state.hpp"

#include <algorithm>

#include "domain/record/store_file.hpp"

namespace pn {

namespace {

constexpr std::string_view kDevicePrefix = "device.";
constexpr std::string_view kDeviceFieldParts[] = {"os", "avatar", "device_type", "display_name"};

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_profile_field_name(std::string_view name) {
  if (name == "profile.username" || name == "profile.avatar" || name == "profile.emails") return true;
  if (!name.starts_with(kDevicePrefix)) return false;
  const std::string_view rest = name.substr(kDevicePrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view id = rest.substr(0, dot);
  const std::string_view part = rest.substr(dot + 1);
  if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), id_char)) return false;
  return std::find(std::begin(kDeviceFieldParts), std::end(kDeviceFieldParts), part) != std::end(kDeviceFieldParts);
}

bool ProfileFields::merge_field(std::string_view name, std::string_view value, std::uint64_t rev, std::int64_t now_s) {
  if (!is_profile_field_name(name)) return false;
  const std::uint64_t horizon = static_cast<std::uint64_t>(std::max<std::int64_t>(now_s, 0)) + kProfileRevHorizonS;
  if (rev > horizon) return false;
  auto it = fields.find(std::string(name));
  if (it != fields.end()) {
    if (rev < it->second.rev) return false;
    if (rev == it->second.rev && !(value > std::string_view(it->second.value))) return false;
  } else if (fields.size() >= kProfileFieldCap) {
    auto victim = fields.end();
    for (auto f = fields.begin(); f != fields.end(); ++f) {
      if (!f->first.starts_with(kDevicePrefix)) continue;
      // Ascending names: the first of equal revisions is the smallest name.
      if (victim == fields.end() || f->second.rev < victim->second.rev) victim = f;
    }
    if (victim == fields.end()) return false;
    dirty.erase(victim->first);
    fields.erase(victim);
  }
  fields.insert_or_assign(std::string(name), ProfileFieldEntry{std::string(value), rev});
  dirty.insert(std::string(name));
  return true;
}

std::vector<std::string> ProfileFields::merge_entries(const std::vector<Entry>& entries, std::int64_t now_s) {
  std::vector<std::string> changed;
  for (const auto& e : entries)
    if (merge_field(e.name, e.value, e.rev, now_s)) changed.push_back(e.name);
  return changed;
}

std::vector<std::string> ProfileFields::merge_server_entries(const std::vector<Entry>& entries, std::int64_t now_s) {
  std::vector<std::string> changed = merge_entries(entries, now_s);
  for (const auto& name : changed) dirty.erase(name);
  return changed;
}

std::vector<ProfileFields::Entry> ProfileFields::gossip_selection() const {
  std::vector<const std::pair<const std::string, ProfileFieldEntry>*> all;
  for (const auto& f : fields) all.push_back(&f);
  std::stable_sort(all.begin(), all.end(), [](auto* a, auto* b) {
    const bool ad = a->first.starts_with(kDevicePrefix), bd = b->first.starts_with(kDevicePrefix);
    if (ad != bd) return !ad;
    if (a->second.rev != b->second.rev) return a->second.rev > b->second.rev;
    return a->first < b->first;
  });
  if (all.size() > kGossipFieldCap) all.resize(kGossipFieldCap);
  std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<Entry> out;
  for (auto* f : all) out.push_back({f->first, f->second.value, f->second.rev});
  return out;
}

void LinkState::refresh_from_profile() {
  const auto& f = profile.fields;
  if (auto it = f.find("profile.username"); it != f.end()) username = it->second.value;
  if (auto it = f.find("profile.avatar"); it != f.end()) avatar = it->second.value;
  if (auto it = f.find("profile.emails"); it != f.end()) {
    auto list = record::read<std::vector<std::string>>(it->second.value);
    if (list) {
      handles = std::move(*list);
      if (primary && std::find(handles.begin(), handles.end(), *primary) == handles.end()) primary.reset();
    }
  }
}

namespace account_link {

bool adopt_profile_fields(LinkState& link, const std::vector<ProfileFields::Entry>& entries, std::int64_t now_s) {
  if (link.profile.merge_entries(entries, now_s).empty()) return false;
  link.refresh_from_profile();
  return true;
}

LinkState load_link_state(StorageBackend& storage, LinkMemo& memo) {
  auto m = memo.lock();
  if (*m) return **m;
  auto loaded = record::load_store_file<LinkState>(storage.join(kServerLinkFile));
  *m = loaded.value;
  return std::move(loaded.value);
}

Status save_link_state(StorageBackend& storage, LinkMemo& memo, const LinkState& state) {
  const std::string text = record::write(state);
  auto r = storage.write_atomic(storage.join(kServerLinkFile), text);
  memo.lock()->reset();
  if (!r) return fail(ErrorKind::Io, "write link state: {}", r.error().message());
  return {};
}

}  // namespace account_link
}  // namespace pn
