// The friends service's build, the contacts store's persistence and
// snapshot, the friends' device bindings, and the relay-listener sweep.
#include "session/friends/friends_service.hpp"

#include <algorithm>
#include <map>

#include "domain/record/record.hpp"
#include "obs/log/log.hpp"
#include "services/discovery/unified/friend.hpp"
#include "session/friends/call.hpp"

namespace pn::friends {

namespace asio = boost::asio;

namespace {

// The friend listener slot as a listener of its own, for the heartbeat.
class EventSink final : public FriendEventListener {
 public:
  explicit EventSink(std::shared_ptr<FriendEvents> events) : events_(std::move(events)) {}
  void on_event(FriendEvent event) override { events_->notify(std::move(event)); }

 private:
  const std::shared_ptr<FriendEvents> events_;
};

}  // namespace

// The sink is built from the member events_, because p.events has been moved from by then; events_
// must therefore stay declared before event_sink_.
FriendsService::FriendsService(FriendsParts p)
    : clock_(std::move(p.clock)),
      runtime_(std::move(p.runtime)),
      storage_(std::move(p.storage)),
      context_(std::move(p.context)),
      server_(std::move(p.server)),
      books_(std::move(p.books)),
      events_(std::move(p.events)),
      unified_(std::move(p.unified)),
      peer_transfers_(std::move(p.peer_transfers)),
      addresses_(std::move(p.addresses)),
      offers_(std::move(p.offers)),
      event_sink_(std::make_shared<EventSink>(events_)) {}

// Tasks hold the service strongly just during a pass, so handles can still be here when the last
// owner lets go.
FriendsService::~FriendsService() {
  for (auto& h : *sweeps_.lock()) h.abort();
}

void FriendsService::start() { running_.store(true); }

void FriendsService::async_stop() {
  // Cleared before the aborts, so begin_call refuses any task that gets as far as its next
  // account.
  running_.store(false);
  // Taken out of the slot first, so the aborts run without holding the sweeps lock.
  std::vector<JoinHandle<void>> sweeps = std::move(*sweeps_.lock());
  for (auto& h : sweeps) h.abort();
}

// Milliseconds cut to whole seconds; a clock before 1970 reads as 0.
std::int64_t FriendsService::now_s() const { return std::max<std::int64_t>(0, clock_->unix_now_ms() / 1000); }

// Gathers what one server request needs, failing in a fixed order: service not running, no server
// client, no account. The result owns its identity, so it can be moved into a coroutine that
// outlives the caller.
Result<FriendsService::Call> FriendsService::begin_call() {
  if (!running()) return fail(ErrorKind::Internal, std::string(kNotRunning));
  auto api = server_->client();
  if (!api) return fail(api.error());
  auto id = context_->identity();
  if (!id) return fail(PnError::no_account());
  return Call{std::move(*api), std::move(*id)};
}

// ---- the contacts store -----------------------------------------------------------

Status FriendsService::persist_contacts() {
  std::string text;
  {
    auto store = books_->contacts.lock();
    // The owner is stamped under the same lock that covers the serialising, so the text carries
    // both together. Without an account the earlier owner stays.
    if (auto id = context_->identity(); id && !id->account_id.empty()) store->owner_account = id->account_id;
    text.reserve(128);
    text = record::write(*store);
  }
  // The file is written after the lock is released, so readers of the contacts don't wait for the
  // disk.
  if (auto w = storage_->write_atomic(storage_->join(kContactsFile), text); !w)
    return fail(ErrorKind::Io, "write contacts: {}", w.error().message());
  return {};
}

// Takes the devices lock itself, so callers must have let go of it. The file is chosen by this
// device's account id, empty without an account. A failed write is just logged, and the bindings
// in memory stay in use.
void FriendsService::persist_friend_devices() {
  const auto id = context_->identity();
  const std::string own = id ? id->account_id : std::string();
  std::string text;
  {
    auto devices = books_->devices.lock();
    FriendDeviceMap ordered(devices->begin(), devices->end());
    text.reserve(128);
    text = record::write(ordered);
  }
  if (auto w = storage_->write_atomic(storage_->join(friend_devices_file(own)), text); !w)
    log::debug(kTarget, {{"error", w.error().display()}}, "persist friend device ids failed (best-effort)");
}

std::vector<FriendSnapshotRow> FriendsService::friends_snapshot() {
  // Asked before the contacts lock is taken, so the two are not held together here. Without a
  // unified list every friend reads as offline.
  const std::set<std::string> online = unified_ ? unified::friend_rows::online_accounts(*unified_) : std::set<std::string>{};
  std::vector<FriendSnapshotRow> rows;
  auto store = books_->contacts.lock();
  for (const auto& account : contact_store::friend_account_ids(*store)) {
    auto r = contact_store::get(*store, account);
    rows.push_back({account, r->handle, online.contains(account), r->auto_accept});
  }
  return rows;
}

std::vector<std::string> FriendsService::friend_device_ids(const std::string& account_id) {
  std::vector<std::string> ids;
  auto devices = books_->devices.lock();
  if (auto it = devices->find(account_id); it != devices->end())
    for (const auto& [id, key] : it->second) ids.push_back(id);
  return ids;
}

// Replaces the account's whole device list; nothing is merged, so an id missing from the new list
// is gone. An empty list is stored too, and friend_recv_sweep treats such an account as cold.
void FriendsService::set_friend_devices(const std::string& account_id, std::vector<FriendDevice> devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.first);
  // The lock lasts for this statement alone; persist_friend_devices takes it again.
  books_->devices.lock()->insert_or_assign(account_id, std::move(devices));
  persist_friend_devices();
  if (unified_) unified::friend_rows::upsert_device_rows(*unified_, account_id, std::nullopt, ids);
  // Each device a friend discloses can reach this one over the relay, in
  // whatever order the friendship, the sharing and the socket came.
  if (running()) context_->subscribe_devices(ids);
}

std::vector<std::string> FriendsService::proven_devices_of(const std::string& account_id) {
  std::vector<std::string> out;
  auto proven = books_->proven.lock();
  // Walking the order list gives a stable sequence; a key with no entry in the map is passed over.
  for (const auto& key : proven->order)
    if (auto it = proven->map.find(key); it != proven->map.end() && it->second == account_id) out.push_back(key);
  return out;
}

void FriendsService::forget_friend_devices(const std::string& account_id) {
  // The ids are collected before anything is erased, since both sources are emptied below and the
  // link keys are forgotten by id at the end.
  std::vector<std::string> ids = friend_device_ids(account_id);
  for (auto& id : proven_devices_of(account_id)) ids.push_back(std::move(id));
  // A device can be both disclosed and proven: known a, b and proven b, c become a, b, c.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  books_->devices.lock()->erase(account_id);
  {
    auto proven = books_->proven.lock();
    // The map goes first, because the order list is then trimmed to the keys the map still has.
    // Reversed, the keys of this account would stay in the order list.
    std::erase_if(proven->map, [&](const auto& e) { return e.second == account_id; });
    std::erase_if(proven->order, [&](const std::string& k) { return !proven->map.contains(k); });
  }
  persist_friend_devices();
  // A later friendship with the same account starts with no ids marked as not worth a lookup.
  lookups_.lock()->unlisted.erase(account_id);
  if (unified_) unified::friend_rows::drop_rows(*unified_, account_id);
  context_->forget_cert_link_keys(ids);
}

void FriendsService::notify_friends_changed() { events_->notify(FriendEvent::friends_changed()); }

// ---- relay listeners --------------------------------------------------------------

void FriendsService::friend_recv_sweep(const std::vector<std::string>& accounts) {
  std::vector<std::pair<std::string, std::vector<std::string>>> warm;
  std::vector<std::string> cold;
  {
    // Held for the split alone, and the ids are copied, so subscribe_devices is called without the
    // lock.
    auto devices = books_->devices.lock();
    for (const auto& account : accounts) {
      auto it = devices->find(account);
      if (it == devices->end() || it->second.empty()) {
        cold.push_back(account);
        continue;
      }
      std::vector<std::string> ids;
      for (const auto& [id, key] : it->second) ids.push_back(id);
      warm.emplace_back(account, std::move(ids));
    }
  }
  log::debug(kTarget, {{"warm", std::to_string(warm.size())}, {"cold", std::to_string(cold.size())}},
             "friend recv sweep: warm (synchronous subscribe) vs cold (async key-fetch)");
  for (const auto& [account, ids] : warm) context_->subscribe_devices(ids);
  if (cold.empty() || !running()) return;
  // The task gets a weak pointer and its own copy of the accounts, so a waiting sweep doesn't keep
  // the service alive.
  auto task = runtime_->spawn(cold_sweep(weak_from_this(), std::move(cold)));
  auto sweeps = sweeps_.lock();
  // Finished handles are dropped at each addition, so the list doesn't grow with every sweep.
  std::erase_if(*sweeps, [](const JoinHandle<void>& h) { return h.is_finished(); });
  sweeps->push_back(std::move(task));
}

std::vector<std::string> FriendsService::friend_accounts() {
  return contact_store::friend_account_ids(*books_->contacts.lock());
}

void FriendsService::sweep_all_friends() {
  std::vector<std::string> accounts = contact_store::friend_account_ids(*books_->contacts.lock());
  friend_recv_sweep(accounts);
}

std::size_t FriendsService::sweep_tasks() {
  auto sweeps = sweeps_.lock();
  std::erase_if(*sweeps, [](const JoinHandle<void>& h) { return h.is_finished(); });
  return sweeps->size();
}

asio::awaitable<void> FriendsService::cold_sweep(std::weak_ptr<FriendsService> weak, std::vector<std::string> cold) {
  for (const auto& account : cold) {
    // Locked anew for each account: the service stays alive through one fetch, and can go between
    // two.
    auto self = weak.lock();
    if (!self) co_return;
    auto call = self->begin_call();
    // No running service, client or account ends the whole sweep, whereas a failed fetch below
    // skips one friend.
    if (!call) co_return;
    auto keys = co_await self->fetch_friend_keys(std::move(*call), account);
    if (!keys) continue;
    log::debug(kTarget, {{"account", account}, {"devices", std::to_string(keys->size())}},
               "friend recv sweep: cold key-fetch resolved → subscribing");
    std::vector<FriendDevice> devices;
    std::vector<std::string> ids;
    for (const auto& k : *keys) {
      devices.emplace_back(k.device_id, k.x25519);
      ids.push_back(k.device_id);
    }
    self->set_friend_devices(account, std::move(devices));
  }
}

void FriendsService::follow_friends() { context_->follow_presence(friend_accounts()); }

// Queues an account for a new key listing along with the ids that prompted it. An empty list of
// ids still queues the account. Ids beyond the per-account cap are dropped.
void FriendsService::relook_friend_devices(const std::string& account_id, std::vector<std::string> unknown) {
  if (!running()) return;
  {
    auto l = lookups_.lock();
    auto it = l->accounts.find(account_id);
    if (it == l->accounts.end()) {
      // The cap stops new accounts only; one already queued can still gain ids.
      if (l->accounts.size() >= kMaxRelookAccounts) return;
      it = l->accounts.emplace(account_id, std::set<std::string>{}).first;
    }
    for (auto& id : unknown)
      if (it->second.size() < kMaxSoughtDevices) it->second.insert(std::move(id));
  }
  start_lookups();
}

// True if the report names an id that the last listings did not already fail to show. With a and b
// recorded as unlisted, a report of a gives false and one of a and c gives true; an empty report
// gives false.
bool FriendsService::worth_relook(const std::string& account_id, const std::vector<std::string>& unknown) {
  auto l = lookups_.lock();
  auto it = l->unlisted.find(account_id);
  if (it == l->unlisted.end()) return !unknown.empty();
  return std::any_of(unknown.begin(), unknown.end(), [&](const std::string& id) { return !it->second.contains(id); });
}

// A device some friend already disclosed is subscribed directly. An unknown one names no account,
// so it is queued and the lookup asks the friends in turn.
void FriendsService::seek_relay_sender(const std::string& device_id) {
  if (!running() || device_id.empty() || device_id.size() > kMaxAccountIdBytes) return;
  bool known = false;
  {
    auto devices = books_->devices.lock();
    for (const auto& [account, list] : *devices)
      for (const auto& [id, key] : list) known = known || id == device_id;
  }
  if (known) {
    context_->subscribe_devices({device_id});
    return;
  }
  {
    auto l = lookups_.lock();
    // With the set full, an id already in it still passes, since inserting it again adds nothing.
    if (l->devices.size() >= kMaxSoughtDevices && !l->devices.contains(device_id)) {
      log::debug(kTarget, {{"device", device_id.substr(0, 8)}},
                 "relayed sender left unlooked-up: as many others are being looked up already");
      return;
    }
    l->devices.insert(device_id);
  }
  start_lookups();
}

// Call after queueing, with the lookups lock released. Test and set happen under one lock, so two
// callers can't both start a task; the one that finds the flag set leaves its entry to the task
// already running.
void FriendsService::start_lookups() {
  {
    auto l = lookups_.lock();
    if (l->running) return;
    l->running = true;
  }
  auto task = runtime_->spawn(run_lookups(weak_from_this()));
  auto sweeps = sweeps_.lock();
  std::erase_if(*sweeps, [](const JoinHandle<void>& h) { return h.is_finished(); });
  sweeps->push_back(std::move(task));
}

// Works in rounds: takes everything queued, fetches listings, then looks at the queues again, and
// ends when they are empty or the service has stopped.
asio::awaitable<void> FriendsService::run_lookups(std::weak_ptr<FriendsService> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    std::map<std::string, std::set<std::string>> named;
    std::set<std::string> sought;
    {
      auto l = self->lookups_.lock();
      // The emptiness check and the clearing of the flag share one lock. An entry queued before it
      // is seen here; one queued after it finds the flag cleared and starts a new task.
      if (!self->running() || (l->accounts.empty() && l->devices.empty())) {
        l->running = false;
        co_return;
      }
      // The swap leaves the queues empty, so reports that come in during the fetches gather for
      // the next round.
      named.swap(l->accounts);
      sought.swap(l->devices);
    }
    // The named accounts first; for a relayed sender every friend, the
    // online ones first (the sender is online).
    std::vector<std::string> order;
    for (const auto& [account, _] : named) order.push_back(account);
    if (!sought.empty()) {
      std::vector<std::string> offline;
      for (const auto& row : self->friends_snapshot()) {
        // Already in the order as a named account; a second entry would be pointless.
        if (named.contains(row.account_id)) continue;
        (row.online ? order : offline).push_back(row.account_id);
      }
      order.insert(order.end(), offline.begin(), offline.end());
    }
    std::size_t fetched = 0;
    for (const auto& account : order) {
      // Named accounts are tried whatever happens to the sought devices; the other friends just
      // while some sought device is still unfound.
      if (!named.contains(account) && sought.empty()) continue;
      // Counts started fetches, so accounts skipped by the floor below don't use up the round.
      if (fetched >= kMaxRelooksPerRound) break;
      const std::int64_t now = self->clock_->monotonic_ms();
      {
        auto l = self->lookups_.lock();
        // Stamps older than the floor are removed, so whatever remains was fetched too recently to
        // ask again. This also keeps the table from holding old accounts.
        std::erase_if(l->fetched_ms, [&](const auto& e) { return now - e.second >= kRelookFloor.count() * 1000; });
        if (l->fetched_ms.contains(account)) continue;
        // Stamped before the fetch, so a failing one has to wait out the floor as well.
        l->fetched_ms[account] = now;
      }
      auto call = self->begin_call();
      if (!call) break;
      ++fetched;
      auto keys = co_await self->fetch_friend_keys(std::move(*call), account);
      // A failed fetch leaves the known devices and the unlisted ids as they were.
      if (!keys) {
        log::debug(kTarget, {{"account", account}, {"error", keys.error().display()}},
                   "friend device lookup: the key listing could not be fetched");
        continue;
      }
      std::vector<FriendDevice> devices;
      std::set<std::string> listed;
      for (const auto& k : *keys) {
        devices.emplace_back(k.device_id, k.x25519);
        listed.insert(k.device_id);
      }
      log::debug(kTarget, {{"account", account}, {"devices", std::to_string(devices.size())}},
                 "friend device lookup: key listing fetched again");
      // Takes the devices lock, writes the file and subscribes the ids, so it runs while the
      // lookups lock is free.
      self->set_friend_devices(account, std::move(devices));
      std::erase_if(sought, [&](const std::string& id) { return listed.contains(id); });
      {
        // Named and not listed: not worth another fetch at the next report.
        auto l = self->lookups_.lock();
        auto& unlisted = l->unlisted[account];
        // An id that has since been listed leaves the record. With x and y recorded and a listing
        // of x and z, y alone remains, and worth_relook would no longer be held back by x.
        std::erase_if(unlisted, [&](const std::string& id) { return listed.contains(id); });
        if (auto it = named.find(account); it != named.end())
          for (const auto& id : it->second)
            if (!listed.contains(id) && unlisted.size() < kMaxSoughtDevices) unlisted.insert(id);
        // The lookup above creates an entry even when there is nothing to record; an empty one is
        // removed again.
        if (unlisted.empty()) l->unlisted.erase(account);
      }
    }
    // These ids were already taken out of the queue, so they are sought again when
    // seek_relay_sender next queues them.
    for (const auto& device : sought)
      log::debug(kTarget, {{"device", device.substr(0, 8)}},
                 "relayed sender not served: no friend discloses this device to this one");
  }
}

}  // namespace pn::friends
