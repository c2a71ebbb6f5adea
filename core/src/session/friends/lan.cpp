// Friends' devices recognised nearby by their rotating tags, and where a
// friend device was last seen on the LAN.
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "services/friends/lan_sighting.hpp"
#include "session/friends/friends_service.hpp"

namespace pn::friends {

namespace {

// At most this many friends and devices per friend are tried for one
// sighting: 32 x 16 x 3 tag computations.
constexpr std::size_t kTagFriends = 32;
constexpr std::size_t kTagDevices = 16;

}  // namespace

std::optional<std::pair<std::string, std::string>> FriendsService::match_friend_sighting(
    const std::vector<std::string>& tags, std::string_view label) {
  if (tags.empty()) return std::nullopt;
  auto id = context_->identity();
  if (!id) return std::nullopt;
  // Read once, so all friends and devices are compared against the same epochs even when the clock
  // passes an epoch boundary during the search.
  const auto epochs = beacon::candidate_epochs(beacon::epoch_of_unix_ms(clock_->unix_now_ms()));
  const ContactStore store = *books_->contacts.lock();
  std::size_t tried = 0;
  for (const auto& account : contact_store::friend_account_ids(store)) {
    // Counts friends, including those skipped below for want of devices or a key: the first 32 in
    // order are looked at, and reaching the 33rd ends the search.
    if (tried++ == kTagFriends) break;
    std::vector<std::string> candidates = friend_device_ids(account);
    for (auto& proven : proven_devices_of(account)) candidates.push_back(std::move(proven));
    if (candidates.empty()) continue;
    const auto record = contact_store::get(store, account);
    auto key = friend_tag::derive_key(id->account_seed.span(), record->pubkey);
    if (!key) continue;
    // The known devices were put in first, so the cut falls on the proven ones before them: 14
    // known and 5 proven make 19, of which all 14 known and 2 proven stay. A device in both lists
    // takes two places.
    if (candidates.size() > kTagDevices) candidates.resize(kTagDevices);
    for (const auto& device : candidates)
      for (const auto epoch : epochs) {
        const std::string tag =
            encoding::to_hex(friend_tag::build_input(label, key->span(), record->pubkey, device, epoch));
        // Compared as text, so a sighted tag must have the form to_hex yields. The device id goes
        // into the tag, which is how a match names the device and not just the friend.
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return std::pair{account, device};
      }
  }
  return std::nullopt;
}

std::optional<boost::asio::ip::tcp::endpoint> FriendsService::friend_lan_address(const std::string& device_id) {
  auto text = context_->friend_sighting_addr(device_id);
  if (!text) return std::nullopt;
  return parse_control_addr(*text);
}

bool FriendsService::device_lan_reachable(const std::string& device_id) {
  // Without an address table the answer rests on the friend sighting alone.
  if (addresses_ && addresses_->pairing_addr(device_id)) return true;
  return friend_lan_address(device_id).has_value();
}

}  // namespace pn::friends
