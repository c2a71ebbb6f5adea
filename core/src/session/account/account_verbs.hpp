#pragma once
// The account services as the account, profile, avatar and recovery
// commands and the tools reach them: what the session hands out instead of
// the service. Every verb that reaches the server blocks: never on a
// runtime thread.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "session/account/escrow_writer.hpp"
#include "session/account/registration.hpp"
#include "session/account/roster_refresh.hpp"

namespace pn::account {

class AccountVerbs : public RosterRefresh, public Registration {
 public:
  // ---- the field sync
  virtual Status sync_fields() = 0;
  // The field names the server held at the last pass.
  virtual std::set<std::string> server_fields() = 0;

  // ---- the directory
  // The account id the directory holds for the handle.
  virtual Result<std::string> resolve_user(const std::string& handle) = 0;

  // ---- the roster
  // The roster and the synced fields as the server answers this device now
  // (the roster verified); a server that does not know this device says so
  // (it is not registered anew).
  virtual ServerResult<VerifiedRoster> ask_roster() = 0;
  virtual ServerResult<std::map<std::string, VersionedField>> ask_fields() = 0;
  // The published X25519 keys of the wanted devices (the field sync's).
  virtual Result<std::map<std::string, std::array<std::uint8_t, 32>>> collect_device_keys(
      const std::set<std::string>& wanted) = 0;
  // The id of the roster device whose public key the hex text is, else the text.
  virtual std::string resolve_device_ref(const std::string& text) = 0;

  // ---- the profile
  // The revision rule, then the link saved: whether the field changed, or
  // the save's error.
  virtual Result<bool> apply_profile_field(const std::string& name, const std::string& value) = 0;
  // As above, then the page and profile gossip hear of a change.
  virtual Result<bool> publish_profile_change(const std::string& name, const std::string& value) = 0;
  // NoAccount without an identity; InvalidArgument past the value's cap; a
  // failed save is the caller's failure.
  virtual Status set_avatar_value(const std::string& field, const std::string& value) = 0;
  // "device.<id>.avatar" for this device or another of its account, else UnknownDevice.
  virtual Result<std::string> device_avatar_key(const std::string& device_id) = 0;

  // ---- the recovery escrow
  // The server client's error (no address, not https) or NoAccount first.
  virtual Result<recovery::EscrowWriter> escrow_writer() = 0;
};

}  // namespace pn::account
