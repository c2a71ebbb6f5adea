/*
 * Defines the account payloads of the control wire as plain structs and, for each, the JSON form
 * it is written in and read from. RosterSync, ProfileSync, SeedEpoch and AccountRotateFrame are
 * alternatives of ControlPayload; the other structs are nested inside them. A Describe table ties
 * a wire name to a struct member, so renaming a C++ field leaves the wire alone while changing the
 * quoted name breaks peers. ProfileField has a hand-written Codec instead, because it travels as
 * an array.
 */
#pragma once
// Payloads that carry account state between devices of one account: the
// roster, the profile fields, the account seed epoch and rotation records.
// Byte strings travel as lowercase hex text; the limits the reader holds
// them to are in control_checks.cpp.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/record/codec.hpp"

namespace pn::control {

// A value stamped with its version. Open.
template <class V>
struct WireVersioned {
  // The braces zero an integer V; without them a default-built stamp would hold an indeterminate
  // number.
  V value{};
  std::uint64_t rev = 0;
  std::int64_t ts = 0;
  std::string writer;  // a device id where the limits require one

  // Compares the stamp as well as the value: the same value at rev 3 and at rev 4 is unequal.
  friend bool operator==(const WireVersioned&, const WireVersioned&) = default;
};

// One device of the roster. Name and activity time carry separate stamps, so either can change
// without touching the other. 32 bytes make 64 hex characters, 64 bytes make 128.
struct RosterEntryWire {
  std::string device_id;
  std::string device_pub;  // hex of 32 bytes
  std::string cert_body;   // hex of the CBOR body
  std::string cert_sig;    // hex of 64 bytes
  WireVersioned<std::string> display_name;
  WireVersioned<std::int64_t> last_active_at;

  friend bool operator==(const RosterEntryWire&, const RosterEntryWire&) = default;
};

// The roster as a whole has its own stamp, apart from those inside the entries.
struct RosterSync {
  WireVersioned<std::uint64_t> roster_version;
  std::vector<RosterEntryWire> entries;

  friend bool operator==(const RosterSync&, const RosterSync&) = default;
};

// One profile field; on the wire the array [key, value, rev].
struct ProfileField {
  std::string key;
  std::string value;
  std::uint64_t rev = 0;

  friend bool operator==(const ProfileField&, const ProfileField&) = default;
};

// On the wire the fields are arrays within an array, for example "fields":[["color","blue",3]].
// Nothing in this type stops two fields from sharing a key.
struct ProfileSync {
  std::vector<ProfileField> fields;

  friend bool operator==(const ProfileSync&, const ProfileSync&) = default;
};

// The writer inside epoch must be a device id of 64 lowercase hex characters, or check_decoded
// refuses the line.
struct SeedEpoch {
  WireVersioned<std::uint64_t> epoch;

  friend bool operator==(const SeedEpoch&, const SeedEpoch&) = default;
};

// One element of AccountRotateWire::sealed: a public key paired with its envelope.
struct SealedEntryWire {
  std::string x25519_pub;  // hex of 32 bytes
  std::string env;         // hex of the envelope

  friend bool operator==(const SealedEntryWire&, const SealedEntryWire&) = default;
};

// One rotation record. check_decoded wants 64 lowercase hex characters in each of new_account_pub,
// removed_device_id and rot_eph_pub, 128 in sig, and a device id as the writer of
// new_roster_version.
struct AccountRotateWire {
  std::uint8_t v = 0;
  std::string new_account_pub;
  std::string removed_device_id;
  WireVersioned<std::uint64_t> new_roster_version;
  std::string rot_eph_pub;
  std::vector<SealedEntryWire> sealed;
  std::string sig;

  friend bool operator==(const AccountRotateWire&, const AccountRotateWire&) = default;
};

// Carries several rotation records in one line; kRotationRecordsMax bounds how many.
struct AccountRotateFrame {
  std::vector<AccountRotateWire> records;

  friend bool operator==(const AccountRotateFrame&, const AccountRotateFrame&) = default;
};

}  // namespace pn::control

namespace pn::record {

// One partial specialization serves every V, so the string, signed and unsigned stamps above share
// a single wire shape. Being open is a property of this record alone: a closed record such as
// SeedEpoch refuses an extra member beside "epoch", yet not one inside it.
template <class V>
struct Describe<control::WireVersioned<V>> {
  static constexpr auto record = make_record<control::WireVersioned<V>>(
      "WireVersioned",
      required("value", &control::WireVersioned<V>::value),
      required("rev", &control::WireVersioned<V>::rev),
      required("ts", &control::WireVersioned<V>::ts),
      required("writer", &control::WireVersioned<V>::writer));
};

// A profile field is the array [key, value, rev], exactly three elements.
template <>
struct Codec<control::ProfileField> {
  // The element order is the format, since an array has no names to match by; read takes the same
  // positions.
  static void write(Writer& w, const control::ProfileField& f) {
    w.begin_array();
    w.string(f.key);
    w.string(f.value);
    w.unsigned_int(f.rev);
    w.end_array();
  }
  // The length test has to come before the indexing: [“color”,"blue"] is refused with length 2
  // instead of reaching items[2]. Elements are stored as they are read, so a bad third element
  // leaves key and value already set in out; use out only after success.
  static Decoded read(const Value& v, control::ProfileField& out) {
    if (v.kind != Kind::Array) return invalid_type(v, expected());
    if (v.items.size() != 3) return invalid_length(v.items.size(), expected(), v.end_at);
    if (auto r = Codec<std::string>::read(v.items[0], out.key); !r) return r;
    if (auto r = Codec<std::string>::read(v.items[1], out.value); !r) return r;
    return Codec<std::uint64_t>::read(v.items[2], out.rev);
  }
  static std::string expected() { return "a profile field [name, value, revision]"; }
};

// Left open, as RosterSync is, unlike the profile, epoch and rotation records, which refuse
// unknown members.
template <>
struct Describe<control::RosterEntryWire> {
  static constexpr auto record = make_record<control::RosterEntryWire>(
      "RosterEntryWire",
      required("deviceId", &control::RosterEntryWire::device_id),
      required("devicePub", &control::RosterEntryWire::device_pub),
      required("certBody", &control::RosterEntryWire::cert_body),
      required("certSig", &control::RosterEntryWire::cert_sig),
      required("displayName", &control::RosterEntryWire::display_name),
      required("lastActiveAt", &control::RosterEntryWire::last_active_at));
};

template <>
struct Describe<control::RosterSync> {
  static constexpr auto record = make_record<control::RosterSync>(
      "RosterSync",
      required("rosterVersion", &control::RosterSync::roster_version),
      required("entries", &control::RosterSync::entries));
};

template <>
struct Describe<control::ProfileSync> {
  static constexpr auto record = make_record<control::ProfileSync>(
      "ProfileSync",
      required("fields", &control::ProfileSync::fields)).refusing_unknown();
};

template <>
struct Describe<control::SeedEpoch> {
  static constexpr auto record = make_record<control::SeedEpoch>(
      "SeedEpoch",
      required("epoch", &control::SeedEpoch::epoch)).refusing_unknown();
};

template <>
struct Describe<control::SealedEntryWire> {
  static constexpr auto record = make_record<control::SealedEntryWire>(
      "SealedEntryWire",
      required("x25519Pub", &control::SealedEntryWire::x25519_pub),
      required("env", &control::SealedEntryWire::env)).refusing_unknown();
};

// Closed, so adding a member here makes readers that lack it refuse the whole record.
template <>
struct Describe<control::AccountRotateWire> {
  static constexpr auto record = make_record<control::AccountRotateWire>(
      "AccountRotateWire",
      required("v", &control::AccountRotateWire::v),
      required("newAccountPub", &control::AccountRotateWire::new_account_pub),
      required("removedDeviceId", &control::AccountRotateWire::removed_device_id),
      required("newRosterVersion", &control::AccountRotateWire::new_roster_version),
      required("rotEphPub", &control::AccountRotateWire::rot_eph_pub),
      required("sealed", &control::AccountRotateWire::sealed),
      required("sig", &control::AccountRotateWire::sig)).refusing_unknown();
};

template <>
struct Describe<control::AccountRotateFrame> {
  static constexpr auto record = make_record<control::AccountRotateFrame>(
      "AccountRotateFrame",
      required("records", &control::AccountRotateFrame::records)).refusing_unknown();
};

}  // namespace pn::record
