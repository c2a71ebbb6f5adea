// Fuzzes what the friends service takes from outside: a friend's key
// listing as the server answers it (checked against a pinned key), the
// target the page names for a friend request, a contact field's value as
// the field sync or contacts.json hands it over (read, then written over by
// each of the store's writes), and a friend device's LAN control address as
// its sighting carries it. The first byte picks which. Beyond
// crashes: no listing yields a device twice or a key of another length, an
// account target is 64 lowercase hex digits, and every write leaves a
// record that reads back at its level.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/friends/contact_store.hpp"
#include "services/friends/lan_sighting.hpp"
#include "services/friends/relations.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "friend_graph_fuzz: %s\n", what);
  std::abort();
}

const pn::crypto::Ed25519KeyPair& friend_keys() {
  static const auto keys = pn::crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{0x21});
  return keys;
}

void listing(std::string_view body) {
  auto keys = pn::server_api::ops::read_keys(body);
  if (!keys) return;
  const auto& k = friend_keys();
  const std::string id = pn::encoding::to_hex(pn::crypto::sha256(k.public_key));
  auto got = pn::friends::usable_device_keys(id, k.public_key, *keys);
  if (!got) return;
  std::set<std::string> seen;
  for (const auto& d : *got) {
    require(seen.insert(d.device_id).second, "a device listed twice");
    require(d.device_id == pn::encoding::to_hex(pn::crypto::sha256(d.device_pub)), "a device id that is not its key's");
  }
}

void target(std::string_view text) {
  const auto t = pn::friends::friend_target(text);
  if (!t.account) return;
  require(t.text.size() == 64, "an account target of another length");
  for (char c : t.text) require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "an account target not lowercase hex");
}

void field(std::string_view text) {
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  const std::string account(64, 'a');
  const std::string writer(64, 'd');
  pn::ContactStore store;
  store.fields["contact." + account] = pn::VersionedField{value, 1, 1, "w"};
  auto read = pn::contact_store::get_raw(store, account);
  if (read) {
    require(read->handle.size() <= pn::kHandleMaxBytes, "a handle past its cap");
    require(read->device_acl.size() <= pn::kAclMaxEntries, "an access list past its cap");
  }
  pn::ContactStore blocked = store;
  pn::friends::block_contact(blocked, account, 5, writer);
  require(pn::contact_store::level_of(blocked, account) == pn::ContactLevel::Blocked, "a block that does not read back");
  pn::ContactStore pinned = store;
  auto pin = pn::friends::pin_friend_key(pinned, account, friend_keys().public_key, 5, writer,
                                         pn::friends::PinAsker::UserAccepted);
  if (pin) require(pn::contact_store::level_of(pinned, account) == pn::ContactLevel::Friend, "a pin that does not read back");
  else require(pinned == store, "a refused pin that changed the store");
  pn::friends::tombstone_contact(store, account, 5, writer);
  require(!pn::contact_store::get(store, account), "a tombstone that still reads");
}

// A sighting's address: what parses prints back to what parses the same.
void address(std::string_view text) {
  auto ep = pn::friends::parse_control_addr(text);
  if (!ep) return;
  const auto a = ep->address();
  const std::string back = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep->port())
                                     : a.to_string() + ":" + std::to_string(ep->port());
  auto again = pn::friends::parse_control_addr(back);
  require(again && *again == *ep, "an address that does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: listing(rest); break;
    case 1: target(rest); break;
    case 2: field(rest); break;
    default: address(rest); break;
  }
  return 0;
}
