/*
 * Hands out clients for the account server and keeps the saved link in step with this device's
 * identity and revocation. Each client is built fresh, but they share the heal gate, the
 * last-contact cell and the guard, so a parking reaches all of them. The guard's flag is the live
 * answer and the link file its stored copy: the constructor seeds the flag from the file, park
 * sets the flag before writing, and follow_account writes before lifting it. client() refuses
 * until start() has set the running flag.
 */
#include "session/account_server/account_server.hpp"

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/server_contract.hpp"
#include "identity/keystore/identities.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "services/account_link/server_heal.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::account_server {

namespace {

using K = ServerApiError::Kind;
constexpr std::string_view kAccountLinkTarget = "pn::svc::account_link";

// A client that could not be built fails the call as the transport would:
// nothing was sent.
ServerApiError no_client(const PnError& err) { return ServerApiError::of(K::Transport, err.message()); }

// Holds the service weakly, so a kept escrow server does not prolong the service's life. Each call
// locks it again and takes a new client; the locked pointer and the client sit in the coroutine's
// frame and so last through the awaited request.
class HealingEscrowServer final : public recovery::EscrowServer {
 public:
  explicit HealingEscrowServer(std::weak_ptr<AccountServerService> service) : service_(std::move(service)) {}

  boost::asio::awaitable<std::expected<nlohmann::json, ServerApiError>> put_recovery_escrow(
      nlohmann::ordered_json body) override {
    auto service = service_.lock();
    if (!service) co_return std::unexpected(ServerApiError::of(K::Transport, std::string(kNotStarted)));
    auto c = service->client();
    if (!c) co_return std::unexpected(no_client(c.error()));
    // The plain json type sorts its keys, so the caller's field order ends here. The server's
    // answer to a successful upload is dropped and an empty object returned in its place.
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

// Its ends are weak: a client that outlives the session parks nothing.
class AccountServerService::Guard final : public account_link::RevokedLinkGuard {
 public:
  Guard(bool parked, std::weak_ptr<AccountServerContext> context, std::weak_ptr<IdentityManager> identity,
        std::weak_ptr<account_link::LinkBook> link)
      : parked_(parked), context_(std::move(context)), identity_(std::move(identity)), link_(std::move(link)) {}

  bool parked() const override { return parked_.load(); }
  // The account the link was parked for is no longer this device's.
  void lift() { parked_.store(false); }

  void park(const std::string& for_account) override {
    // A late answer can name an account this device has already rotated away from: with "A"
    // refused and the identity now on "B", the flag must stay clear or B's link would be parked.
    // An empty name, or an identity without an account, skips this check and parks.
    if (!for_account.empty())
      if (auto identity = identity_.lock())
        if (auto now = identity->account_id(); now && *now != for_account) {
          log::info(kAccountLinkTarget, {{"account_id", for_account}},
                    "a revocation answer for an account this device has left parks nothing");
          return;
        }
    // The exchange lets one caller through when several requests are refused at once, so the link
    // is written and the page told once per parking. It comes before the write, so parked()
    // already answers true while the file is being saved.
    if (parked_.exchange(true)) return;
    auto context = context_.lock();
    auto link = link_.lock();
    if (!context || !link) return;
    std::string account_id;
    std::string label;
    // The edit also picks up the account and label for the notice, so both come from the same link
    // state that is marked revoked. The label is the username, else the first handle, else empty.
    auto saved = link->change([&](LinkState& l) {
      l.registered = false;
      l.revoked = true;
      account_id = l.account_id;
      label = !l.username.empty() ? l.username : (l.handles.empty() ? std::string() : l.handles.front());
      return true;
    });
    if (account_id.empty())
      if (auto identity = identity_.lock()) account_id = identity->account_id().value_or("");
    if (!saved)
      log::warn(kAccountLinkTarget, {{"error", saved.error().display()}},
                "parking the revoked link state failed — in-memory state is still parked");
    // Sent whether or not the save succeeded: the heartbeat has to stop even if the file could not
    // be written.
    context->link_revoked(account_id, label);
    log::warn(kAccountLinkTarget, {{"account_id", account_id}},
              "this device was REVOKED from the account — link parked, heartbeat stopped, no auto-relink");
  }

 private:
  std::atomic<bool> parked_;
  const std::weak_ptr<AccountServerContext> context_;
  const std::weak_ptr<IdentityManager> identity_;
  const std::weak_ptr<account_link::LinkBook> link_;
};

// The guard's initialiser reads the members, since the parameters have been moved from by then.
// guard_ must therefore stay declared after context_, identity_ and link_.
AccountServerService::AccountServerService(std::shared_ptr<AccountServerContext> context,
                                           std::shared_ptr<IdentityManager> identity, std::shared_ptr<account_link::LinkBook> link,
                                           std::shared_ptr<Clock> clock)
    : context_(std::move(context)),
      identity_(std::move(identity)),
      link_(std::move(link)),
      clock_(std::move(clock)),
      guard_(std::make_shared<Guard>(link_->load().revoked, context_, identity_, link_)) {}

// A link that cannot follow is logged and does not stop the start; clients are handed out all the
// same.
void AccountServerService::start() {
  running_.store(true);
  // A rotation installed while no session ran (finished at open, or by a
  // tool): the link follows it too.
  if (auto account = identity_->account_id())
    if (auto moved = follow_account(*account); !moved)
      log::warn(kAccountLinkTarget, "the link could not follow the new account: {}", moved.error().display());
}

void AccountServerService::async_stop() { running_.store(false); }

bool AccountServerService::parked() { return guard_->parked(); }

void AccountServerService::park(const std::string& account_id) { guard_->park(account_id); }

LinkStatus AccountServerService::status() {
  LinkStatus status = link_->status();
  if (guard_->parked()) {
    status.registered = false;
    status.revoked = true;
  }
  return status;
}

std::optional<account_link::ServerAuth> AccountServerService::server_auth() {
  auto id = identity_->keystore()->account_identity();
  auto cert = identity_->self_cert();
  if (!id || !cert) return std::nullopt;
  auto body = CertBody::from_cbor(cert->body);
  if (!body) return std::nullopt;
  account_link::ServerAuth a;
  a.device_name = body->name;
  a.device_type = body->type;
  a.account_seed = id->account.seed;
  a.device_pub = id->device_pub;
  // The certificate holds milliseconds; the server takes whole seconds, rounded down.
  a.enrolled_at_s = body->enrolled >= 0 ? body->enrolled / 1000 : -((-body->enrolled + 999) / 1000);
  return a;
}

Result<HealingServerApi> AccountServerService::client() {
  if (!running_.load()) return fail(ErrorKind::Transport, std::string(kNotStarted));
  auto base = link_->base_url();
  if (!base) return std::unexpected(base.error());
  auto api = server_api::HttpServerApi::open(*base);
  if (!api) return std::unexpected(api.error());
  server_heal::HealCells cells{heal_gate_, link_->cells.last_server_contact, guard_, clock_};
  // Missing credentials do not fail the call: the client is built with an empty optional.
  // register_device, which cannot do without them, checks for itself.
  return HealingServerApi(std::move(*api), server_auth(), std::move(cells));
}

boost::asio::awaitable<Result<LinkState>> AccountServerService::register_device() {
  if (parked()) co_return fail(ErrorKind::CertInvalid, "{}", account_link::kDeviceRevokedText);
  auto client = this->client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto auth = server_auth();
  if (!auth) co_return fail(PnError::no_account());
  account_link::RegistrationCalls calls;
  // These lambdas refer to the local client, which lives in this coroutine's frame until the
  // awaited flow has ended. They must not be kept beyond it.
  calls.create_account = [&](std::string pub) { return client->create_account(std::move(pub)); };
  calls.register_device = [&](std::string aid, server_contract::DeviceCert cert) {
    return client->register_device(std::move(aid), std::move(cert));
  };
  const LinkState previous = link_->load();
  auto linked = co_await account_link::register_with_server(std::move(calls), std::move(*auth), previous);
  if (!linked) co_return std::unexpected(to_pn_error(std::move(linked.error())));
  LinkState next = std::move(*linked);
  auto saved = link_->change([&](LinkState& link) {
    link = next;
    return true;
  });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return next;
}

Result<bool> AccountServerService::follow_account(const std::string& account_id) {
  bool moved = false;
  auto saved = link_->change([&](LinkState& l) {
    // Returning false tells the book that nothing changed. A link with no account yet has nothing
    // to follow from, so it is left for the first registration to fill in.
    if (l.account_id.empty() || l.account_id == account_id) return false;
    // Handles, the username, the roster and its revocations are the old
    // account's on the server. This device's profile values stay, all to be
    // pushed again, sealed under the new key; the addresses and the username
    // among them went with the old account.
    LinkState next;
    next.account_id = account_id;
    next.profile = std::move(l.profile);
    // Erased before the dirty set is rebuilt, so the old account's addresses and username are not
    // queued for the new one. If the profile holds these two and one other field, just that other
    // field ends up dirty.
    for (const char* name : {"profile.emails", "profile.username"}) next.profile.fields.erase(name);
    next.profile.dirty.clear();
    for (const auto& [name, field] : next.profile.fields) next.profile.dirty.insert(name);
    next.refresh_from_profile();
    l = std::move(next);
    moved = true;
    return true;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (moved) {
    // Lifted only once the new link is saved; after a failed save the error returns above and the
    // parking stays. A call that moved nothing leaves the guard alone too, so a revocation from
    // the current account is not undone here.
    guard_->lift();
    log::info(kAccountLinkTarget, {{"account_id", account_id}},
              "the account key changed: the link follows the new account, not registered there yet");
  }
  return moved;
}

std::shared_ptr<recovery::EscrowServer> AccountServerService::escrow_server() {
  // The service has to be owned by a shared_ptr already; otherwise the weak pointer is empty and
  // every escrow call answers kNotStarted.
  return std::make_shared<HealingEscrowServer>(weak_from_this());
}

}  // namespace pn::account_server
