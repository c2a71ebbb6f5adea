#include "session/account/account_service.hpp"

#include <algorithm>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "domain/record/record.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/account_link/link_service.hpp"
#include "services/account_link/registration.hpp"
#include "services/account_link/roster.hpp"
#include "services/account_link/sync/sync_pass.hpp"
#include "services/account_link/sync/sync_push.hpp"
#include "services/profile_gossip/change_queue.hpp"
#include "identity/rotation.hpp"
#include "identity/rotation_store.hpp"
#include "session/account/avatar.hpp"
#include "session/account/rotation_claims.hpp"
#include "session/account_server/clients.hpp"
#include "services/account_link/server_heal.hpp"
#include "wires/server_api/ops_account.hpp"
#include "wires/server_api/ops_sync.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::account {

namespace {

namespace asio = boost::asio;
using K = ServerApiError::Kind;

constexpr std::string_view kLinkTarget = "pn::svc::account_link";
constexpr std::string_view kAccountTarget = "pn::svc::account";
constexpr std::string_view kStoppedText = "account: the account services are not running";
constexpr std::string_view kX25519Prefix = "x25519.";

std::int64_t unix_s(const Clock& clock) {
  const std::int64_t ms = clock.unix_now_ms();
  return ms > 0 ? ms / 1000 : 0;
}

account_link::sync::SyncServer sync_server_of(std::shared_ptr<HealingServerApi> api) {
  account_link::sync::SyncServer s;
  s.put_fields = [api](std::string aid, std::string did, std::string sig,
                       std::vector<server_api::SyncFieldWrite> fields) {
    return api->put_sync_field(std::move(aid), std::move(did), std::move(sig), std::move(fields));
  };
  s.get_fields = [api](std::string aid, server_api::SignedHeaders headers) {
    return api->get_sync_fields(std::move(aid), std::move(headers));
  };
  return s;
}

// A client that could not be built fails the call as the transport would:
// nothing was sent.
ServerApiError no_client(const PnError& err) { return ServerApiError::of(K::Transport, err.message()); }

VerifiedRoster verified(const server_api::Roster& roster, const crypto::PublicKey32& account_pub) {
  VerifiedRoster out;
  out.version = roster.version;
  for (const auto& cert : roster.devices) {
    if (!server_contract::verify_device_cert(cert, account_pub)) continue;
    auto key = server_contract::cert_device_key(cert);
    if (!key) continue;
    out.devices.push_back(
        {cert.payload.device_id, cert.payload.name, cert.payload.type, key->device_pub, cert.payload.enrolled_at});
  }
  for (const auto& r : roster.revocations) {
    if (!server_contract::verify_revocation(r, account_pub)) continue;
    out.revocations.push_back({r.payload.account_id, r.payload.device_id, r.payload.revoked_at,
                               static_cast<std::uint64_t>(r.payload.roster_version)});
  }
  for (const auto& h : roster.handles) out.handles.push_back({h.handle, h.kind, h.primary});
  return out;
}

}  // namespace

struct AccountService::Pass {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<AccountContext> context;
  std::shared_ptr<account_server::AccountServerLink> server;
  std::shared_ptr<account_link::FieldSync> field_sync;
  std::shared_ptr<std::atomic<bool>> running;
};

// One pass's view of the link, the friends' stores and the server.
class AccountService::SyncHost final : public account_link::SyncPassHost {
 public:
  SyncHost(const Pass& pass, FriendStores stores) : p_(pass), stores_(std::move(stores)) {}

  Result<account_link::sync::SyncServer> server() override {
    auto client = p_.server->client();
    if (!client) return fail(client.error());
    return sync_server_of(std::make_shared<HealingServerApi>(std::move(*client)));
  }
  Result<account_link::SyncMaterial> material() override {
    auto id = p_.identity->keystore()->account_identity();
    if (!id) return fail(PnError::no_account());
    account_link::SyncMaterial m;
    m.account_id = id->account_id;
    m.device_id = id->device_id;
    m.account_seed = id->account.seed;
    m.signing_seed = id->device_seed;
    m.x25519_pub = id->x25519.public_key;
    return m;
  }
  std::int64_t now_s() override { return unix_s(*p_.clock); }
  SafeRuntime& runtime() override { return *p_.runtime; }
  LinkState link() override { return p_.server->link().status(); }
  Result<bool> change_link(const std::function<bool(LinkState&)>& change) override {
    return p_.server->link().change(change);
  }
  Mutex<ContactStore>& contacts() override { return *stores_.contacts; }
  Status persist_contacts() override {
    auto id = p_.identity->keystore()->account_identity();
    std::string text;
    {
      auto c = stores_.contacts->lock();
      if (id) {
        const std::string account_id = key_id_hex(id->account.public_key);
        if (!account_id.empty()) c->owner_account = account_id;
      }
      text = record::write(*c);
    }
    if (auto r = p_.storage->write_atomic(p_.storage->join(kContactsFile), text); !r)
      return fail(ErrorKind::Io, "write contacts: {}", r.error().message());
    return {};
  }
  void forget_friend_devices(const std::string& account_id) override {
    stores_.friend_devices->lock()->erase(account_id);
  }
  GroupStoreCell& groups() override { return *stores_.groups; }
  void notify_roster() override { p_.context->notify_roster_listener(); }
  void notify_friends_changed() override { stores_.friend_events->notify(FriendEvent::friends_changed()); }
  void notify_groups_changed() override { stores_.friend_events->notify(FriendEvent::groups_changed()); }

 private:
  const Pass& p_;
  FriendStores stores_;
};

// The roster seam over the account server's client, its field-sync pass
// this service's own. It holds what a pass takes, never the service.
class AccountService::OwnSeam final : public AccountServer {
 public:
  explicit OwnSeam(std::shared_ptr<Pass> pass) : pass_(std::move(pass)) {}

  Status check_client() override {
    auto c = pass_->server->client();
    if (!c) return fail(c.error());
    return {};
  }

  boost::asio::awaitable<ServerResult<VerifiedRoster>> fetch_verified_roster(
      DeviceCredentials credentials, std::array<std::uint8_t, 32> account_pub) override {
    auto c = pass_->server->client();
    if (!c) co_return std::unexpected(no_client(c.error()));
    const std::string account_id = key_id_hex(account_pub);
    auto path = server_api::fill_path("/api/v1/accounts/{}/roster", {account_id});
    if (!path) co_return std::unexpected(std::move(path.error()));
    // The device key signs: X-Device-ID names the signer, so the server
    // can refuse a revoked device.
    const std::int64_t ts = pass_->clock->unix_now_ms() / 1000;
    const std::string message = server_contract::request_signing_message(account_id, "", "GET", *path, ts);
    server_api::SignedHeaders headers{
        credentials.device_id,
        server_contract::sign_base64(crypto::as_bytes(message), credentials.signing_seed.span()), ts};
    credentials.signing_seed = crypto::SecretKey32();
    auto roster = co_await c->get_roster(account_id, std::move(headers));
    if (!roster) co_return std::unexpected(std::move(roster.error()));
    co_return verified(*roster, account_pub);
  }

  // The pass runs this device's own field sync over the client; the
  // arguments are what the sync itself reads.
  boost::asio::awaitable<ServerResult<SyncedFieldMap>> field_sync_pass(std::string, std::string, crypto::SecretKey32,
                                                                       SyncedFieldMap, std::int64_t) override {
    if (!pass_->running->load())
      co_return std::unexpected(ServerApiError::of(K::Transport, std::string(kStoppedText)));
    auto c = pass_->server->client();
    if (!c) co_return std::unexpected(no_client(c.error()));
    auto stores = pass_->context->friend_stores();
    if (!stores) co_return std::unexpected(ServerApiError::of(K::Transport, "session closed"));
    SyncHost host(*pass_, std::move(*stores));
    // The client outlives the pass; the pass only borrows it.
    auto api = std::shared_ptr<HealingServerApi>(std::shared_ptr<void>(), &*c);
    auto pass = pass_->field_sync->pass(host, sync_server_of(std::move(api)));
    auto fields = co_await std::move(pass);
    // A failure here is local (no account, the link not saved): no request
    // went out for it, as with a transport failure.
    if (!fields)
      co_return std::unexpected(ServerApiError::of(K::Transport, fields.error().message()));
    SyncedFieldMap out;
    for (auto& [name, field] : *fields) out.emplace(name, SyncedField{field.writer, nlohmann::json(field.value)});
    co_return out;
  }

 private:
  const std::shared_ptr<Pass> pass_;
};

AccountService::AccountService(AccountParts p)
    : clock_(p.clock),
      runtime_(p.runtime),
      storage_(p.storage),
      identity_(p.identity),
      context_(p.context),
      server_(p.server),
      relations_(p.relations),
      revocations_(p.revocations),
      gossip_(p.gossip),
      rotations_(p.rotations),
      field_sync_(std::make_shared<account_link::FieldSync>()),
      pass_(std::make_shared<Pass>(Pass{clock_, runtime_, storage_, identity_, context_, server_, field_sync_, running_})),
      seam_(p.roster_seam ? p.roster_seam : std::make_shared<OwnSeam>(pass_)) {}

AccountService::~AccountService() = default;

void AccountService::start() { running_->store(true); }

void AccountService::async_stop() { running_->store(false); }

std::optional<AccountIdentity> AccountService::identity() {
  auto id = identity_->keystore()->account_identity();
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::string AccountService::current_account_id() {
  const auto id = identity();
  return id ? id->account_id : std::string();
}

// ---- the field sync ----------------------------------------------------------------

Status AccountService::sync_fields() {
  if (!running()) return fail(ErrorKind::Transport, std::string(kStoppedText));
  auto stores = context_->friend_stores();
  if (!stores) return fail(PnError::cancelled());
  if (server_->parked()) return fail(ErrorKind::CertInvalid, "{}", account_link::kDeviceRevokedText);
  SyncHost host(*pass_, std::move(*stores));
  auto server = host.server();
  if (!server) return fail(server.error());
  auto fields = runtime_->block_on(field_sync_->pass(host, std::move(*server)));
  // The pass that met the revocation parked the link: say so as a parked link does.
  if (!fields && server_->parked()) return fail(ErrorKind::CertInvalid, "{}", account_link::kDeviceRevokedText);
  if (!fields) return fail(fields.error());
  take_rotations(*fields);
  return {};
}

void AccountService::take_rotations(const std::map<std::string, VersionedField>& fields) {
  auto id = identity();
  if (!id || !rotations_) return;
  auto store = RotationStore::open(identity_->data_dir(), *identity_);
  if (!store) return;
  const auto epoch = store->epoch();
  for (const auto& [name, field] : fields) {
    if (!name.starts_with(kClaimPrefix) || !field.value.is_object()) continue;
    const auto state = field.value.find("state");
    const auto rec = field.value.find("record");
    if (state == field.value.end() || *state != "committed" || rec == field.value.end()) continue;
    auto record = record::read<control::AccountRotateWire>(rec->dump());
    if (!record || record->removed_device_id == id->device_id) continue;
    if (!rotation::codec::strictly_wins(rotation::from_wire(record->new_roster_version), epoch)) continue;
    if (!rotation::signed_by(*record, id->account.public_key)) continue;
    // A rotation of this account that never reached this device on a wire:
    // it installs as a sibling's delivery does, every check included.
    if (!rotations_->install_later({std::move(*record)}, field.writer)) return;
    log::info(kAccountTarget, {{"peer", field.writer.substr(0, 16)}},
              "a rotation of this account was found on the account server; installing it");
  }
}

std::set<std::string> AccountService::server_fields() { return field_sync_->server_fields(); }

// ---- registration and the directory --------------------------------------------------

Result<std::string> AccountService::resolve_user(const std::string& handle) {
  if (!running()) return fail(ErrorKind::Transport, std::string(kStoppedText));
  auto client = server_->client();
  if (!client) return fail(client.error());
  auto id = identity();
  if (!id) return fail(PnError::no_account());
  account_link::service::DeviceKey device{id->device_id, id->device_seed};
  auto lookup = account_link::service::resolve_handle(std::move(*client), id->account.public_key, std::move(device),
                                                      handle, unix_s(*clock_));
  return runtime_->block_on(std::move(lookup));
}

Result<LinkStatus> AccountService::register_with_server() {
  if (server_->parked()) return fail(ErrorKind::CertInvalid, "{}", account_link::kDeviceRevokedText);
  if (!running()) return fail(ErrorKind::Transport, std::string(kStoppedText));
  auto checked = server_->client();
  if (!checked) return fail(checked.error());
  auto client = std::make_shared<HealingServerApi>(std::move(*checked));
  auto auth = server_->server_auth();
  auto id = identity();
  if (!auth || !id) return fail(PnError::no_account());
  auto& link = server_->link();
  const LinkState previous = link.status();

  account_link::RegistrationCalls calls;
  calls.create_account = [client](std::string pub) { return client->create_account(std::move(pub)); };
  calls.register_device = [client](std::string aid, server_contract::DeviceCert cert) {
    return client->register_device(std::move(aid), std::move(cert));
  };
  account_link::RosterGet get = [client](std::string aid, server_api::SignedHeaders h) {
    return client->get_roster(std::move(aid), std::move(h));
  };
  const std::int64_t now = unix_s(*clock_);
  std::optional<server_api::Roster> fetched;
  auto flow = [](account_link::RegistrationCalls calls, account_link::ServerAuth auth, LinkState previous,
                 account_link::RosterGet get, AccountIdentity id, std::int64_t now,
                 std::optional<server_api::Roster>* fetched) -> asio::awaitable<std::expected<LinkState, LinkError>> {
    auto linked = co_await account_link::register_with_server(std::move(calls), std::move(auth), std::move(previous));
    if (!linked) co_return linked;
    auto roster = co_await account_link::fetch_verified_roster(std::move(get), id.account.public_key, id.device_id,
                                                               id.device_seed, now);
    if (!roster) {
      log::debug(kLinkTarget, "roster handle-merge skipped after register: {}", roster.error().display());
    } else {
      account_link::apply_roster_handles(*linked, roster->handles);
      *fetched = std::move(*roster);
    }
    co_return linked;
  };
  auto linked =
      runtime_->block_on(flow(std::move(calls), std::move(*auth), previous, std::move(get), *id, now, &fetched));
  if (!linked) return fail(to_pn_error(std::move(linked.error())));

  link.note_contact(now);
  // What the registration decides lands on the link as it is now; the rest
  // of it (the profile above all) stays as other writers left it.
  auto saved = link.change([&](LinkState& l) {
    if (l.account_id != linked->account_id) l = *linked;
    l.registered = true;
    l.revoked = false;
    l.roster_version = linked->roster_version;
    l.username = linked->username;
    l.handles = linked->handles;
    l.primary = linked->primary;
    return true;
  });
  if (!saved) return fail(saved.error());
  // A device that joined by recovery learns its siblings here.
  if (fetched) {
    const VerifiedRoster roster = verified(*fetched, id->account.public_key);
    const LinkState now_link = link.status();
    std::set<std::string> revoked(now_link.revoked_device_ids.begin(), now_link.revoked_device_ids.end());
    for (const auto& r : roster.revocations) revoked.insert(r.device_id);
    if (learn_roster_devices(roster, *id, revoked)) context_->notify_roster_listener();
  }
  LinkStatus status = link.status();

  if (auto synced = sync_fields(); !synced)
    log::debug(kLinkTarget, "x25519 publish after register skipped: {}", synced.error().display());
  return status;
}

// ---- the roster ---------------------------------------------------------------------

Result<VerifiedRoster> AccountService::refresh_server_roster() {
  if (auto r = seam_->check_client(); !r) return fail(r.error());
  auto id = identity();
  if (!id) return fail(PnError::no_account());
  const std::string account_id = key_id_hex(id->account.public_key);

  DeviceCredentials creds{key_id_hex(id->device_pub), id->device_seed};
  auto fetched = runtime_->block_on(seam_->fetch_verified_roster(std::move(creds), id->account.public_key));
  if (!fetched) return fail(to_pn_error(fetched.error()));
  VerifiedRoster roster = std::move(*fetched);
  // The account says so itself: this device was removed, even where the
  // server still answers it. It parks before its next signed request.
  const std::string self = key_id_hex(id->device_pub);
  if (std::any_of(roster.revocations.begin(), roster.revocations.end(),
                  [&](const VerifiedRevocation& r) { return r.device_id == self; })) {
    server_->park(account_id);
    return fail(ErrorKind::CertInvalid, "{}", account_link::kDeviceRevokedText);
  }

  // Folded into the link under its one writer's lock; whether it was this
  // account's link at all is decided on the copy taken there.
  std::set<std::string> all;
  bool ours = false;
  auto saved = server_->link().change([&](LinkState& link) {
    if (link.account_id != account_id) return false;
    ours = true;
    const LinkState before = link;
    std::vector<server_api::RosterHandleDto> handles;
    for (const auto& h : roster.handles) handles.push_back({h.value, h.kind, h.primary});
    account_link::apply_roster_handles(link, handles);
    link.roster_version = static_cast<std::int64_t>(roster.version);
    all.insert(link.revoked_device_ids.begin(), link.revoked_device_ids.end());
    for (const auto& r : roster.revocations) all.insert(r.device_id);
    link.revoked_device_ids.assign(all.begin(), all.end());
    return link != before;
  });
  if (!ours) return roster;

  revocations_->apply(all);
  const bool learnt = learn_roster_devices(roster, *id, all);

  if (!saved || *saved || learnt) {
    if (!saved)
      log::warn(kLinkTarget, {{"error", saved.error().display()}},
                "saving the refreshed account link failed; the roster is applied in memory only");
    context_->notify_roster_listener();
  }
  return roster;
}

ServerResult<VerifiedRoster> AccountService::ask_roster() {
  if (!running()) return std::unexpected(ServerApiError::of(K::Transport, std::string(kStoppedText)));
  auto c = server_->client();
  if (!c) return std::unexpected(no_client(c.error()));
  auto id = identity();
  if (!id) return std::unexpected(ServerApiError::of(K::Transport, PnError::no_account().message()));
  const std::string account_id = key_id_hex(id->account.public_key);
  auto path = server_api::fill_path("/api/v1/accounts/{}/roster", {account_id});
  if (!path) return std::unexpected(std::move(path.error()));
  const std::int64_t ts = unix_s(*clock_);
  const std::string message = server_contract::request_signing_message(account_id, "", "GET", *path, ts);
  server_api::SignedHeaders headers{key_id_hex(id->device_pub),
                                    server_contract::sign_base64(crypto::as_bytes(message), id->device_seed.span()), ts};
  auto roster = runtime_->block_on(server_api::ops::get_roster(c->inner(), account_id, std::move(headers)));
  if (!roster) return std::unexpected(std::move(roster.error()));
  return verified(*roster, id->account.public_key);
}

bool AccountService::learn_roster_devices(const VerifiedRoster& roster, const AccountIdentity& id,
                                          const std::set<std::string>& revoked) {
  auto local = context_->roster_snapshot();
  if (!local) return false;
  std::set<std::string> known;
  for (const auto& cert : *local)
    if (auto body = CertBody::from_cbor(cert.body)) known.insert(key_id_hex(body->did));
  known.insert(key_id_hex(id.device_pub));
  // The server's certificate verified under the account key, so this
  // device, which holds that key, signs the roster's form of it.
  std::vector<SignedCertBody> certs;
  for (const auto& d : roster.devices) {
    if (known.contains(d.device_id) || revoked.contains(d.device_id)) continue;
    CertBody body;
    body.aid = id.account.public_key;
    body.did = d.device_pub;
    body.name = d.name;
    body.type = d.type;
    body.enrolled = d.enrolled_at_s * 1000;
    SignedCertBody cert;
    cert.body = body.to_cbor();
    cert.sig = crypto::ed25519_sign(id.account.seed.span(), cert.body);
    certs.push_back(std::move(cert));
    known.insert(d.device_id);
  }
  if (certs.empty()) return false;
  auto added = context_->add_roster_certs(certs, clock_->unix_now_ms());
  if (!added) {
    log::warn(kLinkTarget, {{"error", added.error().display()}},
              "the server roster's devices did not reach the local roster");
    return false;
  }
  return *added;
}

Result<std::map<std::string, std::array<std::uint8_t, 32>>> AccountService::collect_device_keys(
    const std::set<std::string>& wanted) {
  if (auto r = seam_->check_client(); !r) return fail(r.error());
  auto id = identity();
  if (!id) return fail(PnError::no_account());
  const std::string device_id = key_id_hex(id->device_pub);
  const std::string account_id = key_id_hex(id->account.public_key);
  const std::int64_t now = clock_->unix_now_ms() / 1000;
  // The copy the pass takes is a SecretArray and zeroes itself; so does the identity's.
  auto fields = runtime_->block_on(seam_->field_sync_pass(device_id, account_id, id->account.seed, {}, now));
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

std::string AccountService::resolve_device_ref(const std::string& text) {
  if (text.size() % 2 != 0) return text;
  auto raw = encoding::from_hex(text);
  if (!raw || raw->size() != 32) return text;
  auto roster = context_->roster_snapshot();
  if (!roster) return text;
  for (const auto& cert : *roster) {
    auto body = CertBody::from_cbor(cert.body);
    if (body && std::equal(body->did.begin(), body->did.end(), raw->begin())) return key_id_hex(body->did);
  }
  return text;
}

// ---- the profile --------------------------------------------------------------------

Result<bool> AccountService::apply_profile_field(const std::string& name, const std::string& value) {
  const std::int64_t now = clock_->unix_now_ms() / 1000;
  auto changed = server_->link().change([&](LinkState& link) {
    std::uint64_t rev = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
    if (auto it = link.profile.fields.find(name); it != link.profile.fields.end()) {
      const std::uint64_t next = it->second.rev == UINT64_MAX ? UINT64_MAX : it->second.rev + 1;
      rev = std::max(rev, next);
    }
    if (!link.profile.merge_field(name, value, rev, now)) return false;
    link.refresh_from_profile();
    return true;
  });
  if (!changed) log::warn(kAccountTarget, {{"key", name}}, "profile field persist failed: {}", changed.error().message());
  return changed;
}

Result<bool> AccountService::publish_profile_change(const std::string& name, const std::string& value) {
  auto applied = apply_profile_field(name, value);
  if (!applied || !*applied) return applied;
  context_->notify_roster_listener();
  gossip_->queue_change(name);
  return true;
}

void AccountService::adopt_profile_fields(const std::vector<ProfileFields::Entry>& entries) {
  if (entries.empty()) return;
  const std::int64_t now = unix_s(*clock_);
  (void)server_->link().change([&](LinkState& link) { return account_link::adopt_profile_fields(link, entries, now); });
}

Status AccountService::set_avatar_value(const std::string& field, const std::string& value) {
  if (!identity_->has_identity()) return fail(PnError::no_account());
  if (value.size() > avatar::kMaxValueBytes)
    return fail(ErrorKind::InvalidArgument, "avatar value is {} bytes; max {}", value.size(), avatar::kMaxValueBytes);
  // A change whose save failed is the caller's failure, not a success.
  auto r = publish_profile_change(field, value);
  if (!r) return fail(r.error());
  return {};
}

Result<std::string> AccountService::device_avatar_key(const std::string& device_id) {
  const auto own = identity_->device_id();
  if ((own && device_id == *own) || relations_->check_own_device(device_id)) return "device." + device_id + ".avatar";
  return fail(PnError::unknown_device(device_id));
}

// ---- the recovery escrow ------------------------------------------------------------

Result<recovery::EscrowWriter> AccountService::escrow_writer() {
  if (auto client = server_->client(); !client) return fail(client.error());
  auto id = identity();
  if (!id) return fail(PnError::no_account());
  return recovery::EscrowWriter{*runtime_, *identity_->keystore(), *clock_, server_->escrow_server(), std::move(*id)};
}

Status AccountService::write_current_escrow() {
  auto keys = identity();
  if (!keys) return fail(PnError::no_account());
  return write_escrow(keys->account.seed);
}

ServerResult<std::map<std::string, VersionedField>> AccountService::ask_fields() {
  auto id = identity();
  if (!id) return std::unexpected(ServerApiError::of(K::Transport, PnError::no_account().message()));
  return exchange_fields(key_id_hex(id->account.public_key), {}, false);
}

ServerResult<std::map<std::string, VersionedField>> AccountService::exchange_fields(
    const std::string& account_id, std::map<std::string, VersionedField> push, bool heal) {
  if (!running()) return std::unexpected(ServerApiError::of(K::Transport, std::string(kStoppedText)));
  auto client = server_->client();
  if (!client) return std::unexpected(no_client(client.error()));
  auto id = identity();
  if (!id) return std::unexpected(ServerApiError::of(K::Transport, PnError::no_account().message()));
  SyncStore store;
  for (auto& [name, field] : push) {
    store.dirty.insert(name);
    store.fields.insert_or_assign(name, std::move(field));
  }
  account_link::sync::Identity who{account_id, key_id_hex(id->device_pub), id->device_seed};
  // For an account this device has left, the answers concern that account
  // alone: a refusal there is not this device's revocation (it parks
  // nothing). Unhealed, an unknown device is answered as such.
  account_link::sync::SyncServer board;
  if (heal && account_id == key_id_hex(id->account.public_key)) {
    board = sync_server_of(std::make_shared<HealingServerApi>(std::move(*client)));
  } else {
    auto http = std::make_shared<server_api::HttpServerApi>(client->inner());
    board.put_fields = [http](std::string aid, std::string did, std::string sig,
                              std::vector<server_api::SyncFieldWrite> fields) {
      return server_api::ops::put_sync_field(*http, std::move(aid), std::move(did), std::move(sig), std::move(fields));
    };
    board.get_fields = [http](std::string aid, server_api::SignedHeaders headers) {
      return server_api::ops::get_sync_fields(*http, std::move(aid), std::move(headers));
    };
  }
  auto pushed = runtime_->block_on(account_link::sync::build_push_batch(board, who, store, unix_s(*clock_)));
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return std::move(store.fields);
}

Status AccountService::write_escrow(const crypto::SecretKey32& seed) {
  const auto record = identity_->keystore()->recovery_record();
  if (!record) return {};
  auto writer = escrow_writer();
  if (!writer) return fail(writer.error());
  return recovery::update_escrow(*writer, *record, seed.span());
}

}  // namespace pn::account
