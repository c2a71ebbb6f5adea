#pragma once
// The layouts of the small JSON stores and shared records: FileMeta (the
// core's file record), pending_sends.json, answered_offers.json,
// app_settings.json, clipboard_prefs.json, shares.json, and VersionedField.
// Owners that add members later (an offer's phase, a store's owner account)
// add a defaulted field to the table, so files written before still read.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/record/codec.hpp"

namespace pn {

using Hash32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// One file as the core describes it: name, sizes and SHA-256 hashes of the
// whole file and of each block, with the merkle root and a random file id.
struct FileMeta {
  std::optional<std::string> kind;  // "text" for a typed text staged as a file; left out when none
  std::string file_name;
  std::uint64_t size = 0;
  Hash32 sha256{};
  std::vector<Hash32> block_hashes;
  Hash32 merkle_root{};
  std::uint32_t block_size = 0;
  Id16 file_id{};

  bool is_text() const { return kind == "text"; }
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// An outstanding transfer offer this device sent (pending_sends.json: offer id -> record).
struct PendingSend {
  std::string to_account;
  std::string session_hint;
  std::vector<std::pair<FileMeta, std::string>> files;  // each file and the local path it is read from
  std::optional<std::string> target_device;             // none: the whole account
  std::uint64_t seq = 0;                                // creation order
  friend bool operator==(const PendingSend&, const PendingSend&) = default;
};
using PendingSends = std::map<std::string, PendingSend>;

enum class AnswerPhase : std::uint8_t { PendingServer, Settled };

// The answer this device gave to a received offer (answered_offers.json: offer id -> record).
struct AnsweredOffer {
  bool accept = false;
  AnswerPhase phase = AnswerPhase::PendingServer;
  friend bool operator==(const AnsweredOffer&, const AnsweredOffer&) = default;
};
using AnsweredOffers = std::map<std::string, AnsweredOffer>;

struct PinRecord {
  std::string salt;  // 16 random bytes, 32 lowercase hex
  std::string hash;  // the key derived from PIN and salt, 64 lowercase hex
  std::uint32_t failures = 0;
  std::int64_t locked_until = 0;  // Unix seconds; 0: not locked
  friend bool operator==(const PinRecord&, const PinRecord&) = default;
};

// app_settings.json. Every key is defaulted.
struct AppPrefs {
  std::optional<std::uint32_t> auto_lock_minutes;  // none: never
  bool presence_online = true;
  bool read_receipts = false;
  std::optional<PinRecord> pin;
  friend bool operator==(const AppPrefs&, const AppPrefs&) = default;
};

// clipboard_prefs.json.
struct ClipboardPrefs {
  bool enabled = false;
  friend bool operator==(const ClipboardPrefs&, const ClipboardPrefs&) = default;
};

struct ShareInfo {
  std::string share_id;
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;  // in the order of names
  std::uint64_t expires_ms = 0;
  bool revoked = false;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};

// shares.json.
struct ShareStore {
  std::vector<ShareInfo> shares;
  friend bool operator==(const ShareStore&, const ShareStore&) = default;
};

// One synced value with its version (contact and group field maps, the
// rotation store's epoch).
struct VersionedField {
  nlohmann::ordered_json value;
  std::uint64_t rev = 0;
  std::int64_t ts = 0;
  std::string writer;
  friend bool operator==(const VersionedField&, const VersionedField&) = default;
};

}  // namespace pn

namespace pn::record {

template <>
struct Describe<FileMeta> {
  static constexpr auto record = make_record<FileMeta>(
      "FileMeta", optional_omitted("kind", &FileMeta::kind), required("file_name", &FileMeta::file_name),
      required("size", &FileMeta::size), required("sha256", &FileMeta::sha256),
      required("block_hashes", &FileMeta::block_hashes), required("merkle_root", &FileMeta::merkle_root),
      required("block_size", &FileMeta::block_size), required("file_id", &FileMeta::file_id));
};

template <>
struct Describe<PendingSend> {
  static constexpr auto record = make_record<PendingSend>(
      "PendingSend", required("to_account", &PendingSend::to_account),
      required("session_hint", &PendingSend::session_hint), required("files", &PendingSend::files),
      optional("target_device", &PendingSend::target_device), defaulted("seq", &PendingSend::seq));
};

template <>
struct Describe<AnswerPhase> {
  static constexpr auto enumeration = make_enum<AnswerPhase>(
      "AnswerPhase", {{"PendingServer", AnswerPhase::PendingServer}, {"Settled", AnswerPhase::Settled}});
};

template <>
struct Describe<AnsweredOffer> {
  static constexpr auto record = make_record<AnsweredOffer>(
      "AnsweredOffer", required("accept", &AnsweredOffer::accept), required("phase", &AnsweredOffer::phase));
};

template <>
struct Describe<PinRecord> {
  static constexpr auto record = make_record<PinRecord>(
      "PinRecord", required("salt", &PinRecord::salt), required("hash", &PinRecord::hash),
      defaulted("failures", &PinRecord::failures), defaulted("locked_until", &PinRecord::locked_until));
};

template <>
struct Describe<AppPrefs> {
  static constexpr auto record = make_record<AppPrefs>(
      "AppPrefs", defaulted("auto_lock_minutes", &AppPrefs::auto_lock_minutes),
      defaulted("presence_online", &AppPrefs::presence_online), defaulted("read_receipts", &AppPrefs::read_receipts),
      defaulted("pin", &AppPrefs::pin));
};

template <>
struct Describe<ClipboardPrefs> {
  static constexpr auto record =
      make_record<ClipboardPrefs>("ClipboardPrefs", required("enabled", &ClipboardPrefs::enabled));
};

template <>
struct Describe<ShareInfo> {
  static constexpr auto record = make_record<ShareInfo>(
      "ShareInfo", required("share_id", &ShareInfo::share_id), required("names", &ShareInfo::names),
      defaulted("sizes", &ShareInfo::sizes), required("expires_ms", &ShareInfo::expires_ms),
      required("revoked", &ShareInfo::revoked));
};

template <>
struct Describe<ShareStore> {
  static constexpr auto record = make_record<ShareStore>("ShareStore", defaulted("shares", &ShareStore::shares));
};

template <>
struct Describe<VersionedField> {
  static constexpr auto record = make_record<VersionedField>(
      "VersionedField", required("value", &VersionedField::value), required("rev", &VersionedField::rev),
      required("ts", &VersionedField::ts), required("writer", &VersionedField::writer));
};

}  // namespace pn::record
