// Subcommands that write a friend into a device's stores, for test fixtures:
// the contact record and the friend's device this device knows.
#include <fstream>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "domain/record/store_file.hpp"
#include "hex_args.hpp"
#include "platform/clock/clock.hpp"
#include "services/friends/contact_store.hpp"

namespace {

bool write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

PNCTL_COMMAND(cmd_friend_put, "friend-put",
              "<data-dir> <own-account-id> <friend-account-id> <friend-account-pub-hex(32)> <acl-ids,comma-separated|-> "
              "<friend-device-id> <friend-device-pub-hex(32)> : pin a friend in the contact store and its device") {
  if (args.size() != 7) return pnctl::usage_error("friend-put takes seven arguments");
  const std::filesystem::path dir = args[0];
  const std::string& own = args[1];
  const std::string& account = args[2];
  auto pub = pnctl::hex_arg_n<32>(args[3]);
  auto device_pub = pnctl::hex_arg_n<32>(args[6]);
  if (!pub || !device_pub) return pnctl::usage_error("the keys must be 32 bytes of hex");
  nlohmann::ordered_json acl = nlohmann::ordered_json::array();
  if (args[4] != "-") {
    std::string rest = args[4];
    for (std::size_t at = 0; at <= rest.size();) {
      const std::size_t comma = std::min(rest.find(',', at), rest.size());
      acl.push_back(rest.substr(at, comma - at));
      at = comma + 1;
    }
  }
  const std::int64_t now = pn::system_clock()->unix_now_ms();
  auto contacts = pn::record::load_store_file<pn::ContactStore>(dir / std::string(pn::kContactsFile)).value;
  contacts.owner_account = own;
  contacts.fields[std::string(pn::kContactFieldPrefix) + account] = pn::VersionedField{
      nlohmann::ordered_json{{"level", "friend"},
                             {"pubkey", pn::encoding::base64_encode(*pub)},
                             {"handle", "friend"},
                             {"created_at", now / 1000},
                             {"device_acl", acl}},
      1, now, own};
  const auto devices_path = dir / pn::friend_devices_file(own);
  auto devices = pn::record::load_store_file<pn::FriendDeviceMap>(devices_path).value;
  devices[account].push_back({args[5], *device_pub});
  if (!write_text(dir / std::string(pn::kContactsFile), pn::record::write(contacts)) ||
      !write_text(devices_path, pn::record::write(devices)))
    return pnctl::usage_error("could not write the stores in {}", dir.string());
  fmt::print("{}\n", nlohmann::ordered_json{{"written", true}}.dump());
  return 0;
}
