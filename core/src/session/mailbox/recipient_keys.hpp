#pragma once
// The published X25519 keys of the account's devices, out of its synced
// fields: "x25519.<device id>", written by that device, a usable device, a
// JSON string of canonical padded standard base64 of 32 bytes. A key counts
// as vouched for only beside "x25519sig.<device id>", written by the same
// device: the account key's signature of that key (crypto/mailbox.hpp). The
// server stores both but cannot make the second for a key of its choosing.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "domain/crypto/primitives.hpp"
#include "session/account_server/clients.hpp"

namespace pn::mailbox {

inline constexpr std::string_view kKeyFieldPrefix = "x25519.";

struct RecipientKeys {
  std::map<std::string, std::array<std::uint8_t, 32>> vouched;
  // Usable devices whose published key lacks the account's signature, or
  // whose signature does not verify.
  std::set<std::string> unvouched;
};

RecipientKeys published_recipient_keys(const SyncedFieldMap& fields, const std::set<std::string>& usable,
                                       const crypto::PublicKey32& account_pub);

}  // namespace pn::mailbox
