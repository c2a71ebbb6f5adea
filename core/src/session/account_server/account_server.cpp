#include "session/account_server/account_server.hpp"

#include "domain/crypto/server_contract.hpp"
#include "identity/keystore/identities.hpp"
#include "runtime/core_session/server_heal.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::account_server {

namespace {

using K = ServerApiError::Kind;

// A client that could not be built fails the call as the transport would:
// nothing was sent.
ServerApiError no_client(const PnError& err) { return ServerApiError::of(K::Transport, err.message()); }

VerifiedRoster verified(const server_api::Roster& roster, const crypto::PublicKey32& account_pub) {
  VerifiedRoster out;
  out.version = roster.version;
  for (const auto& cert : roster.devices) {
    if (!server_contract::verify_device_cert(cert, account_pub)) continue;
    out.devices.push_back({cert.payload.device_id, cert.payload.name, cert.payload.type});
  }
  for (const auto& r : roster.revocations) {
    if (!server_contract::verify_revocation(r, account_pub)) continue;
    out.revocations.push_back({r.payload.account_id, r.payload.device_id, r.payload.revoked_at,
                               static_cast<std::uint64_t>(r.payload.roster_version)});
  }
  for (const auto& h : roster.handles) out.handles.push_back({h.handle, h.kind, h.primary});
  return out;
}

class HealingAccountServer final : public AccountServer {
 public:
  explicit HealingAccountServer(std::weak_ptr<AccountServerService> service) : service_(std::move(service)) {}

  Status check_client() override {
    auto service = service_.lock();
    if (!service) return fail(ErrorKind::Transport, std::string(kNotStarted));
    auto c = service->client();
    if (!c) return fail(c.error());
    return {};
  }

  boost::asio::awaitable<ServerResult<VerifiedRoster>> fetch_verified_roster(
      DeviceCredentials credentials, std::array<std::uint8_t, 32> account_pub) override {
    auto service = service_.lock();
    if (!service) co_return std::unexpected(ServerApiError::of(K::Transport, std::string(kNotStarted)));
    auto c = service->client();
    if (!c) co_return std::unexpected(no_client(c.error()));
    const std::string account_id = key_id_hex(account_pub);
    auto path = server_api::fill_path("/api/v1/accounts/{}/roster", {account_id});
    if (!path) co_return std::unexpected(std::move(path.error()));
    // The device key signs: X-Device-ID names the signer, so the server
    // can refuse a revoked device.
    const std::int64_t ts = service->clock().unix_now_ms() / 1000;
    const std::string message = server_contract::request_signing_message(account_id, "", "GET", *path, ts);
    server_api::SignedHeaders headers{
        credentials.device_id,
        server_contract::sign_base64(crypto::as_bytes(message), credentials.signing_seed.span()), ts};
    credentials.signing_seed = crypto::SecretKey32();
    auto roster = co_await c->get_roster(account_id, std::move(headers));
    if (!roster) co_return std::unexpected(std::move(roster.error()));
    co_return verified(*roster, account_pub);
  }

  boost::asio::awaitable<ServerResult<SyncedFieldMap>> field_sync_pass(std::string device_id, std::string account_id,
                                                                       crypto::SecretKey32 key_material,
                                                                       SyncedFieldMap fields,
                                                                       std::int64_t now_s) override {
    auto service = service_.lock();
    if (!service) co_return std::unexpected(ServerApiError::of(K::Transport, std::string(kNotStarted)));
    FieldSyncPass pass = service->field_sync_pass();
    if (!pass) co_return std::unexpected(ServerApiError::of(K::Transport, std::string(kNoFieldSync)));
    auto c = service->client();
    if (!c) co_return std::unexpected(no_client(c.error()));
    co_return co_await pass(*c, std::move(device_id), std::move(account_id), std::move(key_material),
                            std::move(fields), now_s);
  }

 private:
  const std::weak_ptr<AccountServerService> service_;
};

class HealingEscrowServer final : public recovery::EscrowServer {
 public:
  explicit HealingEscrowServer(std::weak_ptr<AccountServerService> service) : service_(std::move(service)) {}

  boost::asio::awaitable<std::expected<nlohmann::json, ServerApiError>> put_recovery_escrow(
      nlohmann::ordered_json body) override {
    auto service = service_.lock();
    if (!service) co_return std::unexpected(ServerApiError::of(K::Transport, std::string(kNotStarted)));
    auto c = service->client();
    if (!c) co_return std::unexpected(no_client(c.error()));
    auto put = co_await c->put_recovery_escrow(nlohmann::json(std::move(body)));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return nlohmann::json::object();
  }

  boost::asio::awaitable<std::expected<void, ServerApiError>> request_recovery_otp(std::string handle) override {
    auto service = service_.lock();
    if (!service) co_return std::unexpected(ServerApiError::of(K::Transport, std::string(kNotStarted)));
    auto c = service->client();
    if (!c) co_return std::unexpected(no_client(c.error()));
    co_return co_await c->request_recovery_otp(std::move(handle));
  }

  boost::asio::awaitable<std::expected<server_api::EscrowBlob, ServerApiError>> fetch_recovery_escrow(
      std::string handle, std::string otp_code) override {
    auto service = service_.lock();
    if (!service) co_return std::unexpected(ServerApiError::of(K::Transport, std::string(kNotStarted)));
    auto c = service->client();
    if (!c) co_return std::unexpected(no_client(c.error()));
    co_return co_await c->fetch_recovery_escrow(std::move(handle), std::move(otp_code));
  }

 private:
  const std::weak_ptr<AccountServerService> service_;
};

}  // namespace

AccountServerService::AccountServerService(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void AccountServerService::start(std::shared_ptr<AccountServerHost> host) { *host_.lock() = std::move(host); }

void AccountServerService::stop() { host_.lock()->reset(); }

void AccountServerService::set_field_sync_pass(FieldSyncPass pass) { *field_sync_.lock() = std::move(pass); }

FieldSyncPass AccountServerService::field_sync_pass() { return *field_sync_.lock(); }

Result<HealingServerApi> AccountServerService::client() {
  std::shared_ptr<AccountServerHost> host = *host_.lock();
  if (!host) return fail(ErrorKind::Transport, std::string(kNotStarted));
  return host->client();
}

std::shared_ptr<AccountServer> AccountServerService::account_server() {
  return std::make_shared<HealingAccountServer>(weak_from_this());
}

std::shared_ptr<recovery::EscrowServer> AccountServerService::escrow_server() {
  return std::make_shared<HealingEscrowServer>(weak_from_this());
}

}  // namespace pn::account_server
