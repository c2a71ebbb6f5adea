// Collecting the published X25519 keys of the devices that stay on the
// account when one is removed.
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

namespace {
constexpr std::string_view kX25519Prefix = "x25519.";
}

Result<std::map<std::string, std::array<std::uint8_t, 32>>> CoreSession::collect_device_keys(
    const std::set<std::string>& wanted) {
  auto& server = neighbours_.account_server;
  if (!server) return fail(ErrorKind::Transport, "server_api: no account server configured");
  if (auto r = server->check_client(); !r) return fail(r.error());
  auto id = identity();
  if (!id) return fail(PnError::no_account());
  const std::string device_id = key_id_hex(id->device_pub);
  const std::string account_id = key_id_hex(id->account.public_key);
  const std::int64_t now = clock_->unix_now_ms() / 1000;
  // The copy the pass takes is a SecretArray and zeroes itself; so does the identity's.
  auto fields = runtime_->block_on(server->field_sync_pass(device_id, account_id, id->account.seed, {}, now));
  if (!fields) return fail(to_pn_error(fields.error()));

  std::map<std::string, std::array<std::uint8_t, 32>> out;
  for (const auto& [name, field] : *fields) {
    if (name.size() < kX25519Prefix.size() || !name.starts_with(kX25519Prefix)) continue;
    const std::string device = name.substr(kX25519Prefix.size());
    if (!wanted.contains(device) || field.writer != device || !field.value.is_string()) continue;
    auto key = encoding::base64_decode(field.value.get_ref<const std::string&>());
    if (!key || key->size() != 32) continue;
    std::array<std::uint8_t, 32> k{};
    std::copy(key->begin(), key->end(), k.begin());
    out.emplace(device, k);
  }
  return out;
}

}  // namespace pn
