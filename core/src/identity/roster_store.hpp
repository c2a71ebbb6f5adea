#pragma once
// RosterStore: this device's copy of the account's enrolled devices, each
// with its account-signed certificate and two versioned attributes, kept in
// roster.bin. Every foreign entry is checked against the account key when
// the store opens; changes return whether they changed anything and the
// caller decides whom to tell.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/versioned.hpp"

namespace pn {

class IdentityManager;

inline constexpr std::string_view kRosterFile = "roster.bin";
inline constexpr std::size_t kRosterMergeCap = 256;
inline constexpr std::uint64_t kRosterRevCeiling = 1000;

struct RosterEntry {
  std::string device_id;  // lowercase hex SHA-256 of device_pub
  Versioned<std::string> name;
  Versioned<std::int64_t> last_active;
  crypto::Bytes cert_cbor;
  crypto::PublicKey32 device_pub{};
  crypto::Signature64 cert_sig{};

  // An entry from a certificate, unverified: the name at `rev` and `now`, the
  // last-active value the certificate's enrolment time.
  static Result<RosterEntry> from_cert(crypto::ByteView body, const crypto::Signature64& sig, std::uint64_t rev,
                                       std::int64_t now);

  // The entry as the roster-sync control message carries it (hex byte strings).
  control::RosterEntryWire to_wire() const;

  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

struct RosterState {
  Versioned<std::uint64_t> version;
  std::unordered_map<std::string, RosterEntry> entries;

  friend bool operator==(const RosterState&, const RosterState&) = default;
};

// The roster-sync payload of a snapshot.
control::RosterSync to_roster_sync(const RosterState& state);

struct MergeResult {
  std::size_t accepted = 0;  // distinct valid incoming device ids
  bool changed = false;
};

class RosterStore {
 public:
  // Opens (or starts) the roster of the identity the manager holds; NoAccount
  // without one. Foreign entries that fail the check are dropped; the file is
  // always written back.
  static Result<std::shared_ptr<RosterStore>> open(const std::filesystem::path& data_dir, const IdentityManager& manager);

  RosterStore(std::filesystem::path data_dir, std::string own_device_id, crypto::PublicKey32 account_pub,
              RosterState state);

  const std::string& own_device_id() const { return own_device_id_; }
  const crypto::PublicKey32& account_pub() const { return account_pub_; }

  Status save();
  // Nothing when valid, else why not.
  std::optional<std::string> check_entry(const RosterEntry& entry) const;
  RosterState snapshot() const;
  // This device first, then the others by device id.
  std::vector<RosterEntry> list_devices() const;

  // Replaces the entry the certificate names (after a re-sign of this
  // device's certificate); the roster version advances.
  Result<bool> update_self(crypto::ByteView body, const crypto::Signature64& sig, std::int64_t now);

  // Last-writer-wins merge of another device's roster.
  Result<MergeResult> merge(std::vector<RosterEntry> incoming, const Versioned<std::uint64_t>& version);
  // Adds one certificate (enrollment, rotation); false when it fails the check.
  Result<bool> add_cert(crypto::ByteView body, const crypto::Signature64& sig, std::uint64_t name_rev,
                        std::int64_t now);

  // The bytes of roster.bin for a state.
  static std::string encode(const RosterState& state);

 private:
  struct SaveToken {};

  std::filesystem::path data_dir_;
  std::string own_device_id_;
  crypto::PublicKey32 account_pub_;
  mutable Mutex<RosterState> state_{"roster lock"};
  // Held from the copy of the state to the rename, so a later state is never
  // overwritten by an earlier one.
  Mutex<SaveToken> save_lock_{"roster save lock"};
};

// The session's one cached roster store.
using RosterCache = Mutex<std::shared_ptr<RosterStore>>;

namespace roster {

// The cached store, else one opened and cached (a failed open leaves the
// cache empty).
Result<std::shared_ptr<RosterStore>> open_cached(RosterCache& cache, const std::filesystem::path& data_dir,
                                                 const IdentityManager& manager);
// Empties the cache so the next use opens the store afresh from the file.
void drop_cached(RosterCache& cache);

}  // namespace roster
}  // namespace pn
