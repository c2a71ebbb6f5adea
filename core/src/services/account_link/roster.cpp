#include "services/account_link/roster.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"

namespace pn::account_link {

namespace asio = boost::asio;

asio::awaitable<server_api::ServerResult<server_api::Roster>> fetch_verified_roster(RosterGet get,
                                                                                    crypto::PublicKey32 account_pub,
                                                                                    std::string device_id,
                                                                                    crypto::SecretKey32 signing_seed,
                                                                                    std::int64_t now_s) {
  const std::string account_id = encoding::to_hex(crypto::sha256(account_pub));
  const std::string path = "/api/v1/accounts/" + account_id + "/roster";
  const std::string message = server_contract::request_signing_message(account_id, "", "GET", path, now_s);
  server_api::SignedHeaders headers{std::move(device_id),
                                    server_contract::sign_base64(crypto::as_bytes(message), signing_seed.span()),
                                    now_s};
  auto got = co_await get(account_id, std::move(headers));
  if (!got) co_return got;
  server_api::Roster verified;
  verified.version = got->version;
  verified.handles = std::move(got->handles);
  for (auto& d : got->devices)
    if (server_contract::verify_device_cert(d, account_pub)) verified.devices.push_back(std::move(d));
  for (auto& r : got->revocations)
    if (server_contract::verify_revocation(r, account_pub)) verified.revocations.push_back(std::move(r));
  co_return verified;
}

void apply_roster_handles(LinkState& link, const std::vector<server_api::RosterHandleDto>& handles) {
  for (const auto& h : handles) {
    if (h.kind != "username") continue;
    if (!h.handle.empty()) link.username = h.handle;
    break;
  }
  std::vector<std::string> emails;
  for (const auto& h : handles)
    if (h.kind == "email") emails.push_back(h.handle);
  if (!emails.empty()) link.handles = std::move(emails);
  for (const auto& h : handles) {
    if (h.kind == "email" && h.primary) {
      link.primary = h.handle;
      break;
    }
  }
}

}  // namespace pn::account_link
