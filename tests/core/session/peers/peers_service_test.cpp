// The peers service built alone over fake books: how each kind of device
// stands to this one, the account a device belongs to, and the address
// each lane gives in its order of precedence.
#include "session/peers/peers_service.hpp"

#include <map>

#include <gtest/gtest.h>

namespace pn::peers {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// make_address throws on text that is no address, so a mistyped one fails the test at once.
tcp::endpoint at(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

// One object stands for both sets of books and is passed to the service twice. Its fields are
// open, so a test states the records directly, and most lookups are a plain search in one map.
struct FakeBooks final : AccountBooks, NearbyBooks {
  // The account.
  std::optional<OwnIds> own{OwnIds{"acct-me", "me"}};
  // The ids in the second list are the roster's devices, and those in the third are the ones
  // in_roster() is expected to accept. So sib-b counts as a sibling but is not in the roster by
  // that test.
  std::optional<RosterView> roster_view{RosterView{"me", {"me", "retired", "sib-a", "sib-b"}, {"me", "sib-a"}}};
  // The retired device is still among the roster's devices above, so the service has to leave it
  // out by this set.
  std::set<std::string> revoked{"retired"};
  std::map<std::string, ContactRecord> contacts;
  std::set<std::string> blocked_accounts;
  std::set<std::string> ended_accounts;
  std::vector<std::string> friends;
  std::map<std::string, FriendDeviceEntry> friend_devs;
  std::map<std::string, std::string> proven;
  // The nearby books.
  std::map<std::string, PairingRecord> pairings;
  std::map<std::string, QuickShareRecord> quick;
  std::set<std::string> guarded;
  std::map<std::string, tcp::endpoint> verified, unverified;
  // Keeps the address without a port. The caller of book_addr() supplies the port, which lets one
  // entry answer for both control and data.
  std::map<std::string, boost::asio::ip::address> book;
  std::map<std::string, std::vector<tcp::endpoint>> sighted;
  std::set<std::string> running;
  // Every write that reaches the books, in order. It tells a write the service held back from one
  // that was made.
  std::vector<std::string> written;

  template <class M>
  static auto find(const M& m, const std::string& k) -> std::optional<typename M::mapped_type> {
    // Gives back a copy, or nothing for an unknown key, so what a caller does with the answer does
    // not change the book.
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  std::optional<OwnIds> own_ids() override { return own; }
  std::optional<RosterView> roster() override { return roster_view; }
  std::set<std::string> revoked_devices() override { return revoked; }
  std::optional<ContactRecord> contact(const std::string& a) override { return find(contacts, a); }
  bool blocked(const std::string& a) override { return blocked_accounts.contains(a); }
  bool friendship_ended(const std::string& a) override { return ended_accounts.contains(a); }
  std::vector<std::string> friend_accounts() override { return friends; }
  // Searches all friend devices for the account, so the ids come in the map's sorted order and an
  // account without devices gives an empty list.
  std::vector<std::string> friend_device_ids(const std::string& a) override {
    std::vector<std::string> out;
    for (const auto& [id, e] : friend_devs)
      if (e.account_id == a) out.push_back(id);
    return out;
  }
  std::optional<FriendDeviceEntry> friend_device(const std::string& d) override { return find(friend_devs, d); }
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> friend_device_keys() override {
    // A device listed without a key is left out here, although friend_device() still finds it.
    std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> out;
    for (const auto& [id, e] : friend_devs)
      if (e.key) out.emplace_back(id, *e.key);
    return out;
  }
  std::optional<std::string> proven_account(const std::string& d) override { return find(proven, d); }

  std::optional<PairingRecord> pairing_record(const std::string& d) override { return find(pairings, d); }
  std::vector<std::string> paired_ids() override {
    std::vector<std::string> out;
    for (const auto& [id, r] : pairings) out.push_back(id);
    return out;
  }
  // Pairings first, then quick shares, with no merging: a device that has both is listed twice.
  std::vector<PairingRecord> nearby_records() override {
    std::vector<PairingRecord> out;
    for (const auto& [id, r] : pairings) out.push_back(r);
    for (const auto& [id, r] : quick) out.push_back(r.record);
    return out;
  }
  std::optional<QuickShareRecord> quick_share_record(const std::string& d) override { return find(quick, d); }
  bool unpair_guarded(const std::string& d) override { return guarded.contains(d); }
  std::optional<tcp::endpoint> pairing_addr(const std::string& d) override { return find(verified, d); }
  std::optional<tcp::endpoint> unverified_addr(const std::string& d) override { return find(unverified, d); }
  std::optional<tcp::endpoint> book_addr(const std::string& d, std::uint16_t port) override {
    auto ip = find(book, d);
    if (!ip) return std::nullopt;
    return tcp::endpoint(*ip, port);
  }
  // The timestamp is ignored. The id is noted even if the address is the same as before, so a
  // repeated write would be visible.
  void remember_in_book(const std::string& d, const boost::asio::ip::address& ip, std::int64_t) override {
    written.push_back(d);
    book[d] = ip;
  }
  std::vector<tcp::endpoint> sightings(const std::string& d) override {
    return find(sighted, d).value_or(std::vector<tcp::endpoint>{});
  }
  bool transfer_running(const std::string& d) override { return running.contains(d); }
  std::optional<std::string> verified_at(const boost::asio::ip::address&) override { return std::nullopt; }
  std::optional<std::string> ble_handle(const std::string&) override { return std::nullopt; }
  std::optional<std::string> ble_conn_peer(const std::string&) override { return std::nullopt; }
  void drop_unverified(const std::string&, const tcp::endpoint&) override {}
};

// Fills the whole pairing key with one number, so a test can tell by the key which record it was
// given.
PairingRecord record(std::uint8_t key) {
  PairingRecord r;
  r.pairing_key.fill(key);
  r.peer_name = "peer " + std::to_string(key);
  return r;
}

struct PeersTest : ::testing::Test {
  std::shared_ptr<FakeBooks> books = std::make_shared<FakeBooks>();
  // Built from books, which must therefore be declared first. Tests change the books after start()
  // and expect the next answer to follow, so the service has to ask them anew and not keep a copy.
  PeersService peers{books, books};

  void SetUp() override {
    books->pairings["paired"] = record(1);
    books->pairings["sib-b"] = record(2);  // paired and this account's: paired wins
    books->pairings["guarded"] = record(3);
    // The pairing record stays in place under the guard, so the device still classifies as paired
    // while BLE trust is refused.
    books->guarded = {"guarded"};
    // Only the first byte of the key is 7 and the rest are zero. The blocked account's device
    // below has no key at all.
    books->friend_devs["friend-dev"] = {"acct-friend", std::array<std::uint8_t, 32>{7}};
    books->friend_devs["blocked-dev"] = {"acct-blocked", std::nullopt};
    books->blocked_accounts = {"acct-blocked"};
    // An account known for a device without any relation to it: the device is given its account
    // but is still a stranger to the book.
    books->proven["proven"] = "acct-proven";
    peers.start();
  }
};

TEST_F(PeersTest, EachKindOfDeviceStandsAsItsRecordsSay) {
  using C = PeerClass;
  // The columns are independent questions about one device. The relation follows the strongest
  // record, while the account may come from elsewhere: sib-b is Paired and yet belongs to acct-me.
  struct Case {
    const char* device;
    std::optional<C> relation;
    std::optional<std::string> account;
    bool ble_trust;
    bool in_roster;
  };
  const Case cases[] = {
      {"paired", C::Paired, std::nullopt, true, false},
      {"sib-a", C::SameAccount, "acct-me", true, true},
      {"sib-b", C::Paired, "acct-me", true, false},
      {"friend-dev", C::Friend, "acct-friend", true, false},
      // A blocked account's device still stands as a friend's, but belongs to no account.
      {"blocked-dev", C::Friend, std::nullopt, true, false},
      {"retired", std::nullopt, std::nullopt, false, false},
      {"me", std::nullopt, std::nullopt, false, true},
      {"proven", std::nullopt, "acct-proven", false, false},
      {"guarded", C::Paired, std::nullopt, false, false},
      {"stranger", std::nullopt, std::nullopt, false, false},
      {"", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(peers.classify(c.device), c.relation);
    // The address book accepts exactly the devices that have a relation, so no column of its own
    // is needed.
    EXPECT_EQ(peers.book_accepts(c.device), c.relation.has_value());
    EXPECT_EQ(peers.account_of_device(c.device), c.account);
    EXPECT_EQ(peers.ble_trust(c.device), c.ble_trust);
    EXPECT_EQ(peers.in_roster(c.device), c.in_roster);
    // Holds for the siblings alone: this device's own id is refused although it is in the roster,
    // and so is the retired one.
    EXPECT_EQ(peers.check_own_device(c.device).has_value(), std::string(c.device).starts_with("sib-"));
    EXPECT_EQ(peers.revoked(c.device), std::string(c.device) == "retired");
  }
}

TEST_F(PeersTest, ATransferUnderWayKeepsARevokedDeviceDiallableButNotAnUnpairedOne) {
  // A stranger and a revoked device gain BLE trust from the running transfer, but the guard on an
  // unpaired device is stronger than the transfer.
  books->running = {"retired", "guarded", "stranger"};
  EXPECT_TRUE(peers.ble_trust("retired"));
  EXPECT_TRUE(peers.ble_trust("stranger"));
  EXPECT_FALSE(peers.ble_trust("guarded"));
}

TEST_F(PeersTest, SiblingsAndOwnDevicesNeedARoster) {
  // This device and the retired one are left out of the four in the roster.
  EXPECT_EQ(peers.sibling_device_ids(), (std::vector<std::string>{"sib-a", "sib-b"}));
  const auto err = peers.check_own_device("me");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), ErrorKind::UnknownDevice);

  books->roster_view.reset();  // no account
  EXPECT_TRUE(peers.sibling_device_ids().empty());
  EXPECT_FALSE(peers.check_own_device("sib-a"));
  EXPECT_EQ(peers.classify("sib-a"), std::nullopt);
  // Without a roster sib-b keeps its relation, because that came from the pairing record and not
  // from the account. For sib-a nothing is left.
  EXPECT_EQ(peers.classify("sib-b"), PeerClass::Paired);
}

TEST_F(PeersTest, AccountsAndTheErrorForAnUnpairedDevice) {
  ContactRecord friend_record;
  friend_record.account_id = "acct-friend";
  books->contacts["acct-friend"] = friend_record;
  EXPECT_EQ(peers.account_relation("acct-me").kind, AccountRelation::Kind::OwnAccount);
  const auto contact = peers.account_relation("acct-friend");
  EXPECT_EQ(contact.kind, AccountRelation::Kind::Contact);
  ASSERT_TRUE(contact.contact);
  EXPECT_EQ(contact.contact->account_id, "acct-friend");
  EXPECT_EQ(peers.account_relation("acct-other").kind, AccountRelation::Kind::Unknown);
  // An empty id has to come out as unknown and must not match anything.
  EXPECT_EQ(peers.account_relation("").kind, AccountRelation::Kind::Unknown);

  // The order is deliberately not alphabetical. The answer keeps the order of the friends list,
  // and acct-cold keeps its place with an empty list of devices.
  books->friends = {"acct-friend", "acct-cold"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> want{{"acct-friend", {"friend-dev"}},
                                                                         {"acct-cold", {}}};
  EXPECT_EQ(peers.friend_devices(), want);
  EXPECT_EQ(peers.friend_device_key("friend-dev"), (std::array<std::uint8_t, 32>{7}));
  EXPECT_EQ(peers.friend_device_key("blocked-dev"), std::nullopt);

  // The kind of error separates the two: a guarded device gets a protocol error, and one without
  // any record is an unknown device.
  EXPECT_EQ(peers.unpaired_peer_error("guarded").kind(), ErrorKind::Protocol);
  EXPECT_EQ(peers.unpaired_peer_error("stranger").kind(), ErrorKind::UnknownDevice);
}

// What a friend's mailbox items are checked under: its pinned account key,
// never a blocked account's nor a stranger's.
TEST_F(PeersTest, OnlyAFriendsAccountKeyIsPinned) {
  const std::array<std::uint8_t, 32> key{8};
  // Both contacts are given the same key, so the empty answer for the blocked account comes from
  // the blocking and not from a missing key.
  for (const auto level : {ContactLevel::Friend, ContactLevel::Blocked}) {
    ContactRecord c;
    c.account_id = level == ContactLevel::Friend ? "acct-friend" : "acct-blocked";
    c.level = level;
    c.pubkey = key;
    books->contacts[c.account_id] = c;
  }
  struct Case {
    const char* account;
    std::optional<std::array<std::uint8_t, 32>> key;
  };
  const Case cases[] = {{"acct-friend", key}, {"acct-blocked", std::nullopt}, {"acct-other", std::nullopt},
                        {"acct-me", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(peers.friend_account_key(c.account), c.key) << c.account;
}

TEST_F(PeersTest, TheDeviceKeysArePairingsThenTheRostersCertificatesThenFriendsDevicesWithAKey) {
  const std::array<std::uint8_t, 32> me{1}, sib{2};
  // Matched by position with the roster's third list: the first key belongs to me and the second
  // to sib-a.
  books->roster_view->certified_keys = {me, sib};
  books->pairings["paired"].peer_device_pub = std::array<std::uint8_t, 32>{3};
  books->pairings["sib-b"].peer_device_pub = std::array<std::uint8_t, 32>{4};
  books->pairings["guarded"].peer_device_pub = std::array<std::uint8_t, 32>{5};
  // Three groups in a fixed order, with the pairings sorted by id. sib-b appears once, with the
  // key from its pairing, and blocked-dev is missing because it has no key.
  const std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> want{
      {"guarded", {5}}, {"paired", {3}}, {"sib-b", {4}}, {"me", me}, {"sib-a", sib}, {"friend-dev", {7}}};
  EXPECT_EQ(peers.device_keys(), want);
  // A friend's device: its account and the key it is listed with, when one is.
  auto listed = peers.friend_device("blocked-dev");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->account_id, "acct-blocked");
  EXPECT_EQ(listed->key, std::nullopt);
  EXPECT_EQ(peers.friend_device("paired"), std::nullopt);
}

TEST_F(PeersTest, AQuickShareStandsForADeviceOnlyWithoutAPairing) {
  books->quick["quick"] = {record(9), at("10.0.0.9", 53317)};
  // This device has a pairing as well, so the quick share must lose: the answer below carries key
  // 1 and not 8, and no peer address.
  books->quick["paired"] = {record(8), at("10.0.0.8", 53317)};
  auto q = peers.nearby_record("quick");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->quick_share);
  EXPECT_EQ(q->record.pairing_key, record(9).pairing_key);
  auto p = peers.nearby_record("paired");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->quick_share);
  EXPECT_EQ(p->record.pairing_key, record(1).pairing_key);
  EXPECT_FALSE(p->peer_addr);
  // A quick share is no pairing.
  EXPECT_FALSE(peers.pairing("quick"));
  EXPECT_FALSE(peers.pairing_key("quick"));
  EXPECT_EQ(peers.pairing_key("paired"), record(1).pairing_key);
  EXPECT_EQ(peers.paired_ids(), (std::vector<std::string>{"guarded", "paired", "sib-b"}));
  // Three pairings and two quick shares make 5. The device called paired is in both groups and is
  // counted twice.
  EXPECT_EQ(peers.nearby_records().size(), 5u);
}

// The lanes a device may be known on, each set or not.
struct Lanes {
  // Listed in the order in which the lanes are dialled, which is also how the braces in the cases
  // are to be read.
  bool verified = false, book = false, quick = false, sighted = false, unverified = false;
};

TEST_F(PeersTest, EachLaneGivesWayToTheOneBeforeIt) {
  // Each lane has an address of its own, so an answer shows which lane it came from. P, U and S
  // also have ports of their own, which shows where a port is kept and where it is replaced.
  const auto P = at("10.0.0.1", 4000), U = at("10.0.0.5", 4005), S = at("10.0.0.4", 4004);
  // The book stores no port and the quick share is recorded with 53317, yet both are expected on
  // the control port.
  const auto B = at("10.0.0.2", kLanControlPort), Q = at("10.0.0.3", kLanControlPort);
  struct Case {
    Lanes lanes;
    std::optional<tcp::endpoint> control, pairing_control;
    // Has all known lanes in order. Sightings and unverified addresses are marked as candidates,
    // the first three lanes are not.
    std::vector<DialAddr> dial;
  };
  const Case cases[] = {
      {{true, true, true, true, true},
       P,
       at("10.0.0.1", kLanControlPort),
       {{P, false}, {B, false}, {Q, false}, {S, true}, {U, true}}},
      {{false, true, true, true, true},
       B,
       at("10.0.0.5", kLanControlPort),
       {{B, false}, {Q, false}, {S, true}, {U, true}}},
      {{false, false, true, false, true}, Q, at("10.0.0.5", kLanControlPort), {{Q, false}, {U, true}}},
      {{false, true, false, false, false}, B, B, {{B, false}}},
      {{false, false, false, true, true}, U, at("10.0.0.5", kLanControlPort), {{S, true}, {U, true}}},
      {{false, false, false, true, false}, std::nullopt, std::nullopt, {{S, true}}},
      {{}, std::nullopt, std::nullopt, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n++);
    // New books for every case, so a lane set by an earlier one cannot answer for this one.
    auto fresh = std::make_shared<FakeBooks>();
    const std::string d = "dev";
    fresh->friend_devs[d] = {"acct-friend", std::nullopt};  // related: the book answers for it
    if (c.lanes.verified) fresh->verified[d] = P;
    if (c.lanes.book) fresh->book[d] = B.address();
    if (c.lanes.quick) fresh->quick[d] = {record(4), at("10.0.0.3", 53317)};
    if (c.lanes.sighted) fresh->sighted[d] = {S};
    if (c.lanes.unverified) fresh->unverified[d] = U;
    // This service is not started, so the address lookups are expected to work without start().
    PeersService lanes(fresh, fresh);
    EXPECT_EQ(lanes.control_addr(d), c.control);
    EXPECT_EQ(lanes.pairing_control_addr(d), c.pairing_control);
    const auto dial = lanes.control_dial_order(d);
    // Stops the test on a different length, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(dial.size(), c.dial.size());
    for (std::size_t i = 0; i < dial.size(); ++i) {
      EXPECT_EQ(dial[i].addr, c.dial[i].addr) << i;
      EXPECT_EQ(dial[i].candidate, c.dial[i].candidate) << i;
    }
  }
}

TEST_F(PeersTest, TheDialOrderNamesAnAddressOnceAndThePairingsQuickShareHostIsNotOne) {
  const auto B = at("10.0.0.2", kLanControlPort);
  books->verified["paired"] = B;
  books->book["paired"] = B.address();
  books->quick["paired"] = {record(5), at("10.0.0.3", 53317)};
  books->sighted["paired"] = {B, at("10.0.0.4", 1)};
  const auto dial = peers.control_dial_order("paired");
  ASSERT_EQ(dial.size(), 2u);
  EXPECT_EQ(dial[0].addr, B);
  EXPECT_FALSE(dial[0].candidate);
  EXPECT_EQ(dial[1].addr, at("10.0.0.4", 1));
  EXPECT_TRUE(dial[1].candidate);
}

TEST_F(PeersTest, TheBookIsReadOnBothPortsAndWrittenOnlyUntilTheStop) {
  // Only the address is handed over. The reads below add the control port or the data port to the
  // same entry.
  peers.remember_lan_address("sib-a", make_address("10.0.0.7"), 1);
  EXPECT_EQ(peers.book_control_addr("sib-a"), at("10.0.0.7", kLanControlPort));
  EXPECT_EQ(peers.lan_data_addr("sib-a"), at("10.0.0.7", kLanDataPort));
  peers.async_stop();
  // After the stop the write is dropped without an error, and only the list of writes shows it.
  peers.remember_lan_address("sib-b", make_address("10.0.0.8"), 2);
  EXPECT_EQ(books->written, (std::vector<std::string>{"sib-a"}));
  // Reads still answer after the stop.
  EXPECT_EQ(peers.classify("sib-a"), PeerClass::SameAccount);
  EXPECT_EQ(peers.lan_data_addr("sib-a"), at("10.0.0.7", kLanDataPort));
}

// Only a related device has an entry written; one no longer related keeps
// its entry, but the book gives no address for it until it is related again.
TEST_F(PeersTest, TheBookIsWrittenAndReadOnlyForARelatedDevice) {
  peers.remember_lan_address("stranger", make_address("10.0.0.6"), 1);
  peers.remember_lan_address("paired", make_address("10.0.0.7"), 1);
  EXPECT_EQ(books->written, (std::vector<std::string>{"paired"}));
  // Put into the book behind the service's back, to show that the relation is checked on reading
  // too and not just on writing.
  books->book["stranger"] = make_address("10.0.0.6");
  EXPECT_EQ(peers.book_control_addr("stranger"), std::nullopt);
  EXPECT_EQ(peers.lan_data_addr("stranger"), std::nullopt);
  EXPECT_EQ(peers.control_addr("stranger"), std::nullopt);

  // Kept so that the same pairing can be put back below. The entry in the book is not touched in
  // between, so the old address answers again without a new write.
  const PairingRecord paired = books->pairings.at("paired");
  books->pairings.erase("paired");
  EXPECT_EQ(peers.book_control_addr("paired"), std::nullopt);
  EXPECT_EQ(peers.lan_data_addr("paired"), std::nullopt);
  EXPECT_TRUE(books->book.contains("paired"));
  books->pairings["paired"] = paired;
  EXPECT_EQ(peers.lan_data_addr("paired"), at("10.0.0.7", kLanDataPort));
}

}  // namespace
}  // namespace pn::peers
