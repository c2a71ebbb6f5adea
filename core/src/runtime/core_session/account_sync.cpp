// The session's account services: the sync pass over the session's stores,
// the registration with its roster handle merge, the account-change thread,
// the profile adoption at enrollment and device references.
#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/account_change.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account_server/server_heal.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/account_server/account_server.hpp"
#include "session/signal/signal_service.hpp"
#include "services/account_link/link_service.hpp"
#include "services/account_link/roster.hpp"
#include "services/account_link/sync/sync_pass.hpp"

namespace pn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLinkTarget = "pn::svc::account_link";
constexpr std::string_view kPresenceTarget = "pn::svc::presence";

// Rounds down to whole seconds and turns a clock at or before the epoch into 0: 1999 ms gives 1,
// -500 ms gives 0.
std::int64_t unix_s(const Clock& clock) {
  const std::int64_t ms = clock.unix_now_ms();
  return ms > 0 ? ms / 1000 : 0;
}

// Both closures share `api`, so the client lives as long as either of them, provided the pointer
// owns it; installed_pass hands in one that doesn't.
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

// Gives a sync pass its view of the session. It keeps a plain reference, so whoever creates one
// must keep the session alive until the pass is over.
class SessionSyncHost final : public account_link::SyncPassHost {
 public:
  explicit SessionSyncHost(CoreSession& s) : s_(s) {}

  Result<account_link::sync::SyncServer> server() override {
    auto client = s_.account_server_service().client();
    if (!client) return fail(client.error());
    // The checked client is moved to the heap, where the closures of the returned server own it;
    // it outlives this call.
    return sync_server_of(std::make_shared<HealingServerApi>(std::move(*client)));
  }
  // Copies the ids and keys out of one identity snapshot, so the account and device parts of a
  // pass belong together even if the identity changes meanwhile.
  Result<account_link::SyncMaterial> material() override {
    auto id = s_.identity();
    if (!id) return fail(PnError::no_account());
    account_link::SyncMaterial m;
    m.account_id = id->account_id;
    m.device_id = id->device_id;
    m.account_seed = id->account.seed;
    m.signing_seed = id->device_seed;
    m.x25519_pub = id->x25519.public_key;
    return m;
  }
  std::int64_t now_s() override { return unix_s(s_.clock()); }
  SafeRuntime& runtime() override { return s_.runtime(); }
  LinkState link() override { return s_.server_link_status(); }
  Result<bool> change_link(const std::function<bool(LinkState&)>& change) override {
    return s_.change_server_link(change);
  }
  Mutex<ContactStore>& contacts() override { return s_.contact_store; }
  // The ids are read before the contacts lock is taken, and the file is written after its release,
  // so other users of the store don't wait on the disk.
  Status persist_contacts() override {
    auto id = s_.identity_ids();
    std::string text;
    {
      auto c = s_.contact_store.lock();
      // Without an account id the owner already in the store stays, instead of being overwritten
      // with nothing.
      if (id && !id->account_id.empty()) c->owner_account = id->account_id;
      text = record::write(*c);
    }
    if (auto r = s_.storage().write_atomic(s_.storage().join(kContactsFile), text); !r)
      return fail(ErrorKind::Io, "write contacts: {}", r.error().message());
    return {};
  }
  void forget_friend_devices(const std::string& account_id) override { s_.friend_device_ids.lock()->erase(account_id); }
  GroupStoreCell& groups() override { return s_.group_store(); }
  void notify_roster() override { s_.notify_roster_listener(); }
  void notify_friends_changed() override { s_.friend_events().notify(FriendEvent::friends_changed()); }
  void notify_groups_changed() override { s_.friend_events().notify(FriendEvent::groups_changed()); }

 private:
  CoreSession& s_;
};

asio::awaitable<ServerResult<SyncedFieldMap>> installed_pass(std::weak_ptr<CoreSession> weak,
                                                             std::shared_ptr<account_link::FieldSync> sync,
                                                             HealingServerApi& client) {
  // This strong reference lives in the coroutine's frame across the await, which keeps the session
  // behind `host` valid until the pass ends.
  auto s = weak.lock();
  if (!s) co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::Transport, "session closed"));
  SessionSyncHost host(*s);
  // The caller's client outlives the pass; the pass only borrows it.
  auto api = std::shared_ptr<HealingServerApi>(std::shared_ptr<void>(), &client);
  // The pass takes account and keys from `host`, so they are those of the session at the time it
  // asks.
  auto pass = sync->pass(host, sync_server_of(std::move(api)));
  auto fields = co_await std::move(pass);
  // A failure here is local (no account, the link not saved): no request
  // went out for it, as with a transport failure.
  if (!fields) co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::Transport, fields.error().message()));
  // Rewraps each field for the account server's side: the writer is kept, the value becomes JSON.
  SyncedFieldMap out;
  for (auto& [name, field] : *fields) out.emplace(name, SyncedField{field.writer, nlohmann::json(field.value)});
  co_return out;
}

}  // namespace

// The pass the account server's adapters run: the session's own field sync.
account_server::FieldSyncPass make_field_sync_pass(std::weak_ptr<CoreSession> session,
                                                   std::shared_ptr<account_link::FieldSync> sync) {
  // The unnamed arguments are ignored, since the session supplies its own ids, key and time. Only
  // the client is used, by reference: the caller keeps it alive until the awaitable completes. The
  // two captured pointers are copied into the coroutine.
  return [session = std::move(session), sync = std::move(sync)](
             HealingServerApi& client, std::string, std::string, crypto::SecretKey32, SyncedFieldMap,
             std::int64_t) { return installed_pass(session, sync, client); };
}

Status CoreSession::sync_fields() {
  // The host can live on the stack because the pass is finished when sync_fields returns.
  SessionSyncHost host(*this);
  return field_sync_->sync_fields(host);
}

std::set<std::string> CoreSession::sync_server_fields() { return field_sync_->server_fields(); }

// Blocks the calling thread until the lookup has answered. A missing client or account fails the
// call before any lookup starts.
Result<std::string> CoreSession::resolve_user(const std::string& handle) {
  auto client = account_server_->client();
  if (!client) return fail(client.error());
  auto id = identity();
  if (!id) return fail(PnError::no_account());
  account_link::service::DeviceKey device{id->device_id, id->device_seed};
  auto lookup = account_link::service::resolve_handle(std::move(*client), id->account.public_key, std::move(device),
                                                      handle, unix_s(*clock_));
  return runtime_->block_on(std::move(lookup));
}

// Registers the account and device, merges the roster's handles, saves the result on the link and
// then syncs the fields. It blocks the calling thread throughout. Failing to register or to save
// the link fails the call; a failed roster fetch or field sync is only logged.
Result<LinkStatus> CoreSession::register_with_server() {
  // A parked account server refuses here, before a client is asked for or a request made.
  if (account_server_->parked()) return fail(ErrorKind::CertInvalid, "{}", account_server::kDeviceRevokedText);
  auto checked = account_server_->client();
  if (!checked) return fail(checked.error());
  // Shared by the three closures below, which move into the coroutine and keep the client alive
  // there.
  auto client = std::make_shared<HealingServerApi>(std::move(*checked));
  auto auth = account_server_->server_auth();
  auto id = identity();
  if (!auth || !id) return fail(PnError::no_account());
  // A snapshot for the registration to start from; the link may change while the requests run,
  // which is why the result is merged below and not simply stored.
  const LinkState previous = server_link_status();

  account_link::RegistrationCalls calls;
  calls.create_account = [client](std::string pub) { return client->create_account(std::move(pub)); };
  calls.register_device = [client](std::string aid, server_contract::DeviceCert cert) {
    return client->register_device(std::move(aid), std::move(cert));
  };
  account_link::RosterGet get = [client](std::string aid, server_api::SignedHeaders h) {
    return client->get_roster(std::move(aid), std::move(h));
  };
  const std::int64_t now = unix_s(*clock_);
  // The lambda captures nothing and takes its inputs by value, so the coroutine's frame owns them
  // across each await.
  auto flow = [](account_link::RegistrationCalls calls, account_link::ServerAuth auth, LinkState previous,
                 account_link::RosterGet get, AccountIdentity id,
                 std::int64_t now) -> asio::awaitable<std::expected<LinkState, LinkError>> {
    auto linked = co_await account_link::register_with_server(std::move(calls), std::move(auth), std::move(previous));
    if (!linked) co_return linked;
    auto roster = co_await account_link::fetch_verified_roster(std::move(get), id.account.public_key, id.device_id,
                                                               id.device_seed, now);
    // The device is registered by now, so a roster that can't be fetched or verified leaves the
    // handles as the registration returned them.
    if (!roster)
      log::debug(kLinkTarget, "roster handle-merge skipped after register: {}", roster.error().display());
    else
      account_link::apply_roster_handles(*linked, roster->handles);
    co_return linked;
  };
  auto linked = runtime_->block_on(flow(std::move(calls), std::move(*auth), previous, std::move(get), *id, now));
  if (!linked) return fail(to_pn_error(std::move(linked.error())));

  // Reached only after a successful registration, with the time taken before the requests went
  // out.
  link_book_->note_contact(now);
  // What the registration decides lands on the link as it is now; the rest
  // of it (the profile above all) stays as other writers left it.
  auto saved = change_server_link([&](LinkState& link) {
    // On another account nothing of the old link may stay, so it is replaced whole. If the link
    // names A and the registration was for B, A's profile goes too; if both name B, only the
    // fields below change.
    if (link.account_id != linked->account_id) link = *linked;
    link.registered = true;
    link.revoked = false;
    link.roster_version = linked->roster_version;
    link.username = linked->username;
    link.handles = linked->handles;
    link.primary = linked->primary;
    return true;
  });
  if (!saved) return fail(saved.error());
  // Taken before the field sync, so the returned status shows the link as the registration left
  // it, without what the sync changes.
  LinkStatus status = server_link_status();

  if (auto synced = sync_fields(); !synced)
    log::debug(kLinkTarget, "x25519 publish after register skipped: {}", synced.error().display());
  return status;
}

void CoreSession::adopt_profile_fields(const std::vector<ProfileFields::Entry>& entries) {
  // No entries means no link change at all, so nothing is saved or stamped with a new time.
  if (entries.empty()) return;
  const std::int64_t now = unix_s(*clock_);
  (void)change_server_link([&](LinkState& link) { return account_link::adopt_profile_fields(link, entries, now); });
}

// Answers the id of the roster device that `text` names in hex, written by key_id_hex, so
// different spellings of one id come out alike. Anything else, including an unknown device or an
// absent roster, comes back unchanged.
std::string CoreSession::resolve_device_ref(const std::string& text) {
  if (text.size() % 2 != 0) return text;
  auto raw = encoding::from_hex(text);
  // Only 64 hex digits pass, as they decode to 32 bytes; 16 digits give 8 bytes and are returned
  // as they came. The comparison below takes its length from the certificate's id alone, so `raw`
  // has to be checked here.
  if (!raw || raw->size() != 32) return text;
  auto roster = roster_snapshot();
  if (!roster) return text;
  for (const auto& cert : *roster) {
    auto body = CertBody::from_cbor(cert.body);
    // A certificate whose body can't be decoded is passed over, and the search goes on with the
    // next.
    if (body && std::equal(body->did.begin(), body->did.end(), raw->begin())) return key_id_hex(body->did);
  }
  return text;
}

namespace account_change {

// Registration comes first, and its outcome isn't handed on: the later steps find out for
// themselves whether they can work.
void run_steps(const Steps& steps) {
  if (auto r = steps.register_device(); !r)
    log::warn(kLinkTarget, "register after an account change failed: {}", r.error().display());
  if (auto r = steps.ensure_signal(); !r)
    log::debug(kPresenceTarget, "no WS after an account change: {}", r.error().display());
  if (auto r = steps.start_heartbeat(); !r)
    log::debug(kPresenceTarget, "no heartbeat after an account change: {}", r.error().display());
}

void refresh_listeners(CoreSession& session) {
  session.receive_drivers().refresh_accept_identity();
  if (auto* p = session.presence()) p->serve_roster_devices();
}

// Listeners take the new identity before discovery restarts. Both happen on the caller's thread;
// what may wait on the server goes to a thread of its own.
void spawn_after_account_change(const std::shared_ptr<CoreSession>& session) {
  refresh_listeners(*session);
  session->restart_discovery();
  if (!session->identity_manager().has_identity()) return;
  // The lock on the URL cell is a temporary, released at the end of this condition and not held
  // while the thread starts.
  if (!session->link_book().cells.signal_url.lock()->has_value()) return;
  auto thread = spawn_os_thread("pn-account-chg", [weak = std::weak_ptr<CoreSession>(session)] {
    // Skips all three steps, and their log lines, when the session closed before the thread ran.
    if (weak.expired()) return;
    // Each step holds the session only for its own call: the session may
    // close while the registration waits on the server.
    Steps steps;
    steps.register_device = [&]() -> Status {
      auto s = weak.lock();
      if (!s) return fail(PnError::cancelled());
      // `s` keeps the session alive through the whole blocking registration and lets go on return,
      // before the next step locks it again.
      auto r = s->register_with_server();
      if (!r) return fail(r.error());
      return {};
    };
    steps.ensure_signal = [&]() -> Status {
      auto s = weak.lock();
      auto* p = s ? s->presence() : nullptr;
      return p ? p->ensure_signal_client() : fail(ErrorKind::Transport, "no signalling service");
    };
    steps.start_heartbeat = [&]() -> Status {
      auto s = weak.lock();
      auto* p = s ? s->presence() : nullptr;
      return p ? p->start_heartbeat() : fail(ErrorKind::Transport, "no presence service");
    };
    run_steps(steps);
  });
  // A thread that can't be started ends in a panic, not an error for the caller.
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

}  // namespace account_change
}  // namespace pn
