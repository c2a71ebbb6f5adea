#pragma once
// Payloads that carry account state between devices of one account: the
// roster, the profile fields, the account seed epoch and rotation records.
// Byte strings travel as lowercase hex text; the limits the reader holds
// them to are in control_checks.cpp.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "domain/wire/control/record_members.hpp"

namespace pn::control {

// A value stamped with its version. Open.
template <class V>
struct WireVersioned {
  V value{};
  std::uint64_t rev = 0;
  std::int64_t ts = 0;
  std::string writer;  // a device id where the limits require one

  friend bool operator==(const WireVersioned&, const WireVersioned&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("value", &WireVersioned::value), member("rev", &WireVersioned::rev),
                      member("ts", &WireVersioned::ts), member("writer", &WireVersioned::writer)};
  }
};

struct RosterEntryWire {
  std::string device_id;
  std::string device_pub;  // hex of 32 bytes
  std::string cert_body;   // hex of the CBOR body
  std::string cert_sig;    // hex of 64 bytes
  WireVersioned<std::string> display_name;
  WireVersioned<std::int64_t> last_active_at;

  friend bool operator==(const RosterEntryWire&, const RosterEntryWire&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("deviceId", &RosterEntryWire::device_id),
                      member("devicePub", &RosterEntryWire::device_pub),
                      member("certBody", &RosterEntryWire::cert_body),
                      member("certSig", &RosterEntryWire::cert_sig),
                      member("displayName", &RosterEntryWire::display_name),
                      member("lastActiveAt", &RosterEntryWire::last_active_at)};
  }
};

struct RosterSync {
  WireVersioned<std::uint64_t> roster_version;
  std::vector<RosterEntryWire> entries;

  friend bool operator==(const RosterSync&, const RosterSync&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("rosterVersion", &RosterSync::roster_version),
                      member("entries", &RosterSync::entries)};
  }
};

// One profile field; on the wire the array [key, value, rev].
struct ProfileField {
  std::string key;
  std::string value;
  std::uint64_t rev = 0;

  friend bool operator==(const ProfileField&, const ProfileField&) = default;
};

struct ProfileSync {
  std::vector<ProfileField> fields;

  friend bool operator==(const ProfileSync&, const ProfileSync&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() { return std::tuple{member("fields", &ProfileSync::fields)}; }
};

struct SeedEpoch {
  WireVersioned<std::uint64_t> epoch;

  friend bool operator==(const SeedEpoch&, const SeedEpoch&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() { return std::tuple{member("epoch", &SeedEpoch::epoch)}; }
};

struct SealedEntryWire {
  std::string x25519_pub;  // hex of 32 bytes
  std::string env;         // hex of the envelope

  friend bool operator==(const SealedEntryWire&, const SealedEntryWire&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("x25519Pub", &SealedEntryWire::x25519_pub), member("env", &SealedEntryWire::env)};
  }
};

struct AccountRotateWire {
  std::uint8_t v = 0;
  std::string new_account_pub;
  std::string removed_device_id;
  WireVersioned<std::uint64_t> new_roster_version;
  std::string rot_eph_pub;
  std::vector<SealedEntryWire> sealed;
  std::string sig;

  friend bool operator==(const AccountRotateWire&, const AccountRotateWire&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("v", &AccountRotateWire::v),
                      member("newAccountPub", &AccountRotateWire::new_account_pub),
                      member("removedDeviceId", &AccountRotateWire::removed_device_id),
                      member("newRosterVersion", &AccountRotateWire::new_roster_version),
                      member("rotEphPub", &AccountRotateWire::rot_eph_pub),
                      member("sealed", &AccountRotateWire::sealed),
                      member("sig", &AccountRotateWire::sig)};
  }
};

struct AccountRotateFrame {
  std::vector<AccountRotateWire> records;

  friend bool operator==(const AccountRotateFrame&, const AccountRotateFrame&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() { return std::tuple{member("records", &AccountRotateFrame::records)}; }
};

}  // namespace pn::control
