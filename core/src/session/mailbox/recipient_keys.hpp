#pragma once
// The published X25519 keys of the account's devices, out of its synced
// fields: "x25519.<device id>", written by that device, a usable device, a
// JSON string of canonical padded standard base64 of 32 bytes.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "session/account_server/server.hpp"

namespace pn::mailbox {

std::map<std::string, std::array<std::uint8_t, 32>> published_recipient_keys(const SyncedFieldMap& fields,
                                                                              const std::set<std::string>& usable);

}  // namespace pn::mailbox
