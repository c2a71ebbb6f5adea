#pragma once
// The friends service alone over a fake context and a fake account server
// that keeps a small friend graph in memory: listings, keys per account
// (made with real account keys and signed device certificates), access
// lists, and every request it was sent.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "platform/clock/clock.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/friends/friends_service.hpp"
#include "support/failing_storage.hpp"
#include "support/temp_dir.hpp"

namespace pn::friends::test_support {

// An account of the fake graph, with its devices' X25519 fields.
struct FakeAccount {
  crypto::Ed25519KeyPair keys;
  std::string id;
  std::vector<std::uint8_t> devices;  // one byte per device key
  std::string username;

  // The seed byte fills the first of 32 bytes and the rest are zero, so one byte always gives the
  // same keys and id. Two objects with seed 1 but different device lists are the same account
  // before and after it shares a device.
  explicit FakeAccount(std::uint8_t seed, std::vector<std::uint8_t> device_bytes = {}, std::string name = {})
      : keys(crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{seed})),
        id(encoding::to_hex(crypto::sha256(keys.public_key))),
        devices(std::move(device_bytes)),
        username(std::move(name)) {}

  // Hashes the same 32 repeated bytes that keys_resp() certifies for this byte, so a test can name
  // a device without building the response. The two must derive the id alike.
  static std::string device_id(std::uint8_t b) {
    std::array<std::uint8_t, 32> pub{};
    pub.fill(b);
    return encoding::to_hex(crypto::sha256(pub));
  }

  server_api::KeysResp keys_resp() const {
    server_api::KeysResp r;
    r.account_pubkey = encoding::base64_encode(keys.public_key);
    for (auto b : devices) {
      std::array<std::uint8_t, 32> pub{};
      pub.fill(b);
      server_contract::DeviceCert c;
      c.payload = {id, device_id(b), encoding::base64_encode(pub), 1, "dev" + std::to_string(b), "desktop", 1};
      // The signature covers the encoded payload, so the payload has to be complete before this
      // line. The device key is only fill bytes, but the account's signature over it is real.
      c.sig = server_contract::sign_base64(crypto::as_bytes(server_contract::cert_payload_bytes(c.payload)),
                                           keys.seed.span());
      r.devices.push_back(std::move(c));
      r.x25519_fields.push_back(
          {"x25519." + device_id(b), encoding::base64_encode(std::vector<std::uint8_t>(32, b)), "w", 1});
    }
    return r;
  }
};

class FakeApi final : public FriendsApi {
 public:
  std::vector<server_api::FriendEntry> listing;
  // An account without an entry is answered with FriendNotFound, so erasing one is how a test ends
  // a friendship on the server side.
  std::map<std::string, server_api::KeysResp> keys;  // by requested account
  std::map<std::string, std::vector<std::string>> acls;
  std::optional<ServerApiError> fail_listing;
  // Runs inside get_friend_device_acl after the request is logged and before the list is read, so
  // a change it makes to acls shows in that same answer.
  std::function<void(const std::string&)> during_acl_get;
  std::vector<std::string> requests;  // "METHOD path-ish" in order

  Answer<std::string> resolve_handle(std::string handle, server_api::SignedHeaders) override {
    requests.push_back("GET resolve " + handle);
    co_return std::string();
  }
  Answer<void> send_friend_request(nlohmann::json body) override {
    requests.push_back("POST request " + body.dump());
    co_return server_api::ServerResult<void>{};
  }
  // Unlike its neighbours this adds nothing to requests, so a test cannot count these calls.
  Answer<std::vector<server_api::FriendRequestEntry>> list_friend_requests(server_api::SignedHeaders) override {
    co_return std::vector<server_api::FriendRequestEntry>{};
  }
  Answer<void> respond_friend_request(nlohmann::json body) override {
    requests.push_back("POST respond " + body.dump());
    co_return server_api::ServerResult<void>{};
  }
  Answer<std::vector<server_api::FriendEntry>> list_friends(server_api::SignedHeaders) override {
    requests.push_back("GET friends");
    if (fail_listing) co_return std::unexpected(*fail_listing);
    co_return listing;
  }
  Answer<void> remove_friend(std::string account_id, server_api::SignedHeaders) override {
    requests.push_back("DELETE friend " + account_id);
    co_return server_api::ServerResult<void>{};
  }
  Answer<void> block_account(nlohmann::json body) override {
    requests.push_back("POST block " + body.dump());
    co_return server_api::ServerResult<void>{};
  }
  Answer<void> unblock_account(std::string account_id, server_api::SignedHeaders) override {
    requests.push_back("DELETE block " + account_id);
    co_return server_api::ServerResult<void>{};
  }
  Answer<server_api::KeysResp> get_friend_keys(std::string account_id, server_api::SignedHeaders) override {
    requests.push_back("GET keys " + account_id);
    auto it = keys.find(account_id);
    if (it == keys.end()) co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::FriendNotFound, "no such friend"));
    co_return it->second;
  }
  Answer<void> put_friend_device_acl(std::string account_id, nlohmann::json body) override {
    requests.push_back("PUT acl " + account_id);
    // Replaces the account's whole list. The body must hold device_ids as an array of strings, or
    // the JSON conversion throws.
    acls[account_id] = body["device_ids"].get<std::vector<std::string>>();
    co_return server_api::ServerResult<void>{};
  }
  Answer<std::vector<std::string>> get_friend_device_acl(std::string account_id, server_api::SignedHeaders) override {
    requests.push_back("GET acl " + account_id);
    if (during_acl_get) during_acl_get(account_id);
    // An account with no stored list gets an empty one, not an error, because operator[] creates
    // the entry.
    co_return acls[account_id];
  }
};

class FakeServer final : public FriendsServer {
 public:
  explicit FakeServer(std::shared_ptr<FakeApi> api) : api_(std::move(api)) {}
  // Looked at on each client() call, so a test can take the server down midway. While it is set,
  // no FakeApi is handed out.
  std::optional<PnError> refusal;
  Result<std::shared_ptr<FriendsApi>> client() override {
    if (refusal) return fail(*refusal);
    return api_;
  }

 private:
  std::shared_ptr<FakeApi> api_;
};

class FakeContext final : public FriendsContext {
 public:
  // Friends in a test need a seed other than 42, or they would have this account's own id and
  // keys.
  FakeAccount me{42};
  bool has_account = true;
  bool registered = false;
  // Written by the sweep's task on a runtime thread too: read through subscribed().
  std::vector<std::vector<std::string>> subscribed() {
    // Returns a copy made under the lock, so the caller can walk it while a runtime thread appends
    // more.
    std::lock_guard lock(subscribed_mutex);
    return subscribed_ids;
  }
  std::mutex subscribed_mutex;
  std::vector<std::vector<std::string>> subscribed_ids;
  std::vector<std::string> forgot;
  std::int64_t reconcile = 0;

  std::optional<FriendIdentity> identity() override {
    if (!has_account) return std::nullopt;
    FriendIdentity id;
    id.account_id = me.id;
    id.account_pub = me.keys.public_key;
    id.account_seed = me.keys.seed;
    // A fixed text, not the hash of the device key. Tests that put this device on a friend's list,
    // and befriend() when it pins, must use the same 64 characters.
    id.device_id = std::string(64, 'd');
    id.device_seed = crypto::SecretKey32(std::array<std::uint8_t, 32>{7});
    return id;
  }
  bool signal_registered() override { return registered; }
  void subscribe_devices(const std::vector<std::string>& ids) override {
    std::lock_guard lock(subscribed_mutex);
    subscribed_ids.push_back(ids);
  }
  std::vector<std::vector<std::string>> followed;  // each presence subscription, in order
  void follow_presence(const std::vector<std::string>& accounts) override { followed.push_back(accounts); }
  void forget_cert_link_keys(const std::vector<std::string>& ids) override {
    // Flattened into one list, while subscribed_ids and followed keep one entry per call.
    forgot.insert(forgot.end(), ids.begin(), ids.end());
  }
  std::int64_t last_friend_reconcile() override { return reconcile; }
  void record_friend_reconcile(std::int64_t unix_s) override { reconcile = unix_s; }
  std::map<std::string, std::string> sightings;  // device id -> control address text
  std::optional<std::string> friend_sighting_addr(const std::string& device_id) override {
    auto it = sightings.find(device_id);
    // A device never sighted gives nullopt, which differs from a sighting whose text is empty.
    if (it == sightings.end()) return std::nullopt;
    return it->second;
  }
};

struct RecordingListener final : FriendEventListener {
  void on_event(FriendEvent e) override { events.push_back(std::move(e)); }
  // Adds each comparison as 0 or 1, so events of other kinds leave the count alone.
  std::size_t changed() const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind == FriendEvent::Kind::FriendsChanged;
    return n;
  }
  std::vector<FriendEvent> events;
};

struct Rig {
  // Members are built in this order and destroyed in reverse. The clock must come before the
  // runtime, hub and transfers that take it, api before server, and the directory outlives the
  // storage placed in it.
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(api);
  std::shared_ptr<FakeContext> ctx = std::make_shared<FakeContext>();
  std::shared_ptr<FriendBooks> books = std::make_shared<FriendBooks>();
  std::shared_ptr<FriendEvents> events = std::make_shared<FriendEvents>();
  std::shared_ptr<RecordingListener> heard = std::make_shared<RecordingListener>();
  std::shared_ptr<unified::UnifiedHub> hub = std::make_shared<unified::UnifiedHub>(clock);
  std::shared_ptr<sm::PeerTransferTable> transfers = std::make_shared<sm::PeerTransferTable>(clock);
  std::shared_ptr<FriendsService> service;

  explicit Rig(std::shared_ptr<OfferSettle> offers = nullptr)
      : service(std::make_shared<FriendsService>(FriendsParts{clock, runtime, storage, ctx, server, books, events, hub,
                                                              transfers, nullptr, std::move(offers)})) {
    // Set before start(), so an event raised while starting is heard too.
    events->set_listener(heard);
    service->start();
  }
  // Runs before any member is destroyed, so the service is told to stop while its parts still
  // exist.
  ~Rig() { service->async_stop(); }

  std::int64_t now_s() const { return clock->unix_now_ms() / 1000; }

  // A friend pinned the way the refresh pins one, with the account's keys served.
  void befriend(const FakeAccount& a) {
    // Only the keys are served; api->listing is left as it is, so a test that refreshes from the
    // server has to add the friend there itself.
    api->keys[a.id] = a.keys_resp();
    auto r = pin_friend_key(*books->contacts.lock(), a.id, a.keys.public_key, now_s(), std::string(64, 'd'),
                            PinAsker::UserAccepted);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(r);
  }
  std::optional<ContactRecord> raw(const std::string& account) {
    // Also finds records that are no longer friends, so a test can read a level such as Removed.
    return contact_store::get_raw(*books->contacts.lock(), account);
  }
};

}  // namespace pn::friends::test_support
