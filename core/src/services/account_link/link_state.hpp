#pragma once
// The account link: what this device knows of its standing with the account
// server, persisted as server_link.json and read through the session's link
// memo. Every writer loads a copy, changes it and saves it whole.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/record.hpp"
#include "ports/storage_backend.hpp"

namespace pn {

inline constexpr std::string_view kServerLinkFile = "server_link.json";

struct ProfileFieldEntry {
  std::string value;
  std::uint64_t rev = 0;
  friend bool operator==(const ProfileFieldEntry&, const ProfileFieldEntry&) = default;
};

struct ProfileFields {
  std::map<std::string, ProfileFieldEntry> fields;
  std::set<std::string> dirty;  // changed here, not yet pushed

  // The merge rule every path shares: refuses names it does not know,
  // revisions more than 48 h ahead of `now_s`, and older (or, at an equal
  // revision, not greater) values; a full map makes room by evicting its
  // oldest device field. True when the field changed (and is now dirty).
  bool merge_field(std::string_view name, std::string_view value, std::uint64_t rev, std::int64_t now_s);
  struct Entry {
    std::string name;
    std::string value;
    std::uint64_t rev = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // Each entry through merge_field in order: the names that changed.
  std::vector<std::string> merge_entries(const std::vector<Entry>& entries, std::int64_t now_s);
  // As merge_entries, for values the account server already holds: a field
  // taken from them is not dirty (it is not this device's edit to push).
  std::vector<std::string> merge_server_entries(const std::vector<Entry>& entries, std::int64_t now_s);
  // At most 64 fields for one gossip message: the non-device ones first,
  // then the newest; listed by name.
  std::vector<Entry> gossip_selection() const;

  friend bool operator==(const ProfileFields&, const ProfileFields&) = default;
};

inline constexpr std::size_t kProfileFieldCap = 1032;
inline constexpr std::int64_t kProfileRevHorizonS = 172'800;
inline constexpr std::size_t kGossipFieldCap = 64;

// "profile.username", "profile.avatar", "profile.emails", or
// "device.<id>.<os|avatar|device_type|display_name>" with an id of 1 to 128
// of A-Z a-z 0-9 - _.
bool is_profile_field_name(std::string_view name);

struct LinkState {
  bool registered = false;
  std::string account_id;
  std::int64_t roster_version = 0;
  std::vector<std::string> handles;
  std::optional<std::string> primary;
  std::string username;
  std::string avatar;
  ProfileFields profile;
  std::vector<std::string> revoked_device_ids;
  bool revoked = false;

  // username, avatar and handles from the profile fields; a primary handle
  // no longer among the handles is dropped.
  void refresh_from_profile();

  friend bool operator==(const LinkState&, const LinkState&) = default;
};

// The session's cache of the stored link; empty means the next load reads the file.
using LinkMemo = Mutex<std::optional<LinkState>>;

namespace account_link {

// The account's profile a joining device adopts: merged into the link,
// its derived fields refreshed; whether anything changed.
bool adopt_profile_fields(LinkState& link, const std::vector<ProfileFields::Entry>& entries, std::int64_t now_s);

// The memoised link, else server_link.json (the default link when missing;
// an undecodable file is set aside first), then memoised.
LinkState load_link_state(StorageBackend& storage, LinkMemo& memo);

// Writes the link whole and empties the memo (also when the write failed).
// Internal "encode link state: {}" or Io "write link state: {}".
Status save_link_state(StorageBackend& storage, LinkMemo& memo, const LinkState& state);

}  // namespace account_link
}  // namespace pn

namespace pn::record {

// A set of names, written ascending; duplicates on read collapse.
template <>
struct Codec<std::set<std::string>> {
  static void write(Writer& w, const std::set<std::string>& s) {
    w.begin_array();
    for (const auto& x : s) w.string(x);
    w.end_array();
  }
  static Decoded read(const Value& v, std::set<std::string>& out) {
    std::vector<std::string> list;
    if (auto r = Codec<std::vector<std::string>>::read(v, list); !r) return r;
    out = std::set<std::string>(list.begin(), list.end());
    return {};
  }
  static std::string expected() { return "a sequence"; }
};

template <>
struct Describe<ProfileFieldEntry> {
  static constexpr auto record = make_record<ProfileFieldEntry>(
      "ProfileFieldEntry", required("value", &ProfileFieldEntry::value), required("rev", &ProfileFieldEntry::rev));
};

template <>
struct Describe<ProfileFields> {
  static constexpr auto record = make_record<ProfileFields>(
      "ProfileFields", defaulted("fields", &ProfileFields::fields), defaulted("dirty", &ProfileFields::dirty));
};

template <>
struct Describe<LinkState> {
  static constexpr auto record = make_record<LinkState>(
      "LinkState", required("registered", &LinkState::registered), required("account_id", &LinkState::account_id),
      required("roster_version", &LinkState::roster_version), defaulted("handles", &LinkState::handles),
      defaulted("primary", &LinkState::primary), defaulted("username", &LinkState::username),
      defaulted("avatar", &LinkState::avatar), defaulted("profile", &LinkState::profile),
      defaulted("revoked_device_ids", &LinkState::revoked_device_ids), defaulted("revoked", &LinkState::revoked));
};

}  // namespace pn::record
