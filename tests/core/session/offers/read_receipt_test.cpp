/*
 * Drives the read receipt job through recording lanes and checks which device each lane was asked
 * for, which message went out and what was logged. start_for_seen first decides from the setting,
 * the sender and the account relation whether a receipt starts; its push may still be running when
 * the call returns, so that test waits for the lanes before it looks at them. read_receipt::push
 * is the body of the job and runs to its end on the calling thread, so the tests that call it
 * directly need no wait. What the lanes record is shared between both sides and is written under
 * their mutex.
 */
#include "session/offers/read_receipt.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "session/peers/peers_service.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"
#include "session/settings/settings_service.hpp"

namespace pn {
namespace {

using test::SessionFixture;

// Carries nothing: the job only has to hand back a non-null anchor, which anchor_push checks.
struct Anchor final : RelayAnchor {};

// Records what each lane was asked to do; the relay lane answers as set.
struct Offers final : OfferDelivery {
  // The returned flag is whatever the test set, and the relay lane is expected to be asked for
  // either value.
  bool lan_push(const std::string& device_id, const AccountRelation& relation,
                const ControlMessage& message) override {
    std::lock_guard l(m);
    lan.push_back(device_id);
    relations.push_back(relation.kind);
    lan_messages.push_back(message);
    return lan_address;
  }
  // A null anchor stands for an unreachable sender, and anchor_push is then not expected to be
  // called.
  std::shared_ptr<RelayAnchor> relay_anchor(const std::string& device_id) override {
    std::lock_guard l(m);
    anchor_asks.push_back(device_id);
    return reachable ? std::make_shared<Anchor>() : nullptr;
  }
  // Sets done under the mutex before notifying, so a waiter cannot miss it. It is set even when
  // push_result is a failure, since the wait is for the attempt and not for its success.
  Status anchor_push(const std::string& device_id, const AccountRelation&, const ControlMessage& message,
                     std::shared_ptr<RelayAnchor> anchor) override {
    std::lock_guard l(m);
    EXPECT_TRUE(anchor);
    relayed.push_back({device_id, message});
    done = true;
    cv.notify_all();
    return push_result;
  }
  // Has no timeout and is released only by anchor_push, so calling it with reachable set to false
  // would hang the test. The predicate also covers a push that ended before the wait began.
  void wait_done() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }

  bool lan_address = true;
  bool reachable = true;
  Status push_result;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> lan, anchor_asks;
  std::vector<AccountRelation::Kind> relations;
  std::vector<ControlMessage> lan_messages;
  std::vector<std::pair<std::string, ControlMessage>> relayed;
};

const std::string kSender(64, 's');

ControlMessage seen(std::string id) { return ControlMessage{control::TransferSeen{std::move(id)}}; }

struct ReadReceipt : ::testing::Test {
  void SetUp() override {
    // The account has to exist before the session opens, because own is read from the session's
    // identity right after.
    f.make_account();
    s = f.open();
    own = s->identity_ids()->account_id;
    // Written straight into the store under "contact." plus the account id; the level "friend" is
    // what makes account_relation answer Contact for it.
    s->contact_store.lock()->fields["contact.friend-acct"] =
        VersionedField{nlohmann::ordered_json{{"level", "friend"}}, 1, 1, "w"};
    s->contact_store.lock()->fields["contact.blocked-acct"] =
        VersionedField{nlohmann::ordered_json{{"level", "blocked"}}, 1, 1, "w"};
  }
  // As the offer inbox would start one: with the session's setting and relations.
  bool start(const TransferHistoryRecord& record, ControlMessage message) {
    // The setting is read anew at each call, so a test can switch receipts on between two starts.
    return read_receipt::start_for_seen(s->settings().read_receipts_enabled(), s->peers(), s, offers, record,
                                        std::move(message));
  }
  TransferHistoryRecord received(std::string device, std::optional<std::string> account) {
    TransferHistoryRecord r;
    r.id = "t-1";
    r.peer_device_id = std::move(device);
    r.peer_account_id = std::move(account);
    return r;
  }

  SessionFixture f;
  std::shared_ptr<Offers> offers = std::make_shared<Offers>();
  // A second strong reference beside the one in the fixture; the session ends only when both are
  // reset.
  std::shared_ptr<CoreSession> s;
  std::string own;
};

TEST_F(ReadReceipt, StartsOnlyWhenOnAndTheSenderIsKnown) {
  EXPECT_EQ(s->peers().account_relation(own).kind, AccountRelation::Kind::OwnAccount);
  const auto contact = s->peers().account_relation("friend-acct");
  ASSERT_EQ(contact.kind, AccountRelation::Kind::Contact);
  EXPECT_EQ(contact.contact->account_id, "friend-acct");
  EXPECT_EQ(s->peers().account_relation("stranger").kind, AccountRelation::Kind::Unknown);

  // Read receipts are off by default: nothing starts.
  EXPECT_FALSE(start(received(kSender, own), seen("t-1")));
  // Has to come before the cases below, or each would be refused because of the setting and prove
  // nothing about the sender.
  ASSERT_TRUE(s->settings().set_read_receipts(true));
  struct Case {
    const char* what;
    std::string device;
    std::optional<std::string> account;
  };
  // Each case spoils one thing and keeps the rest valid: the first has the own account but no
  // device, the others have a device but an account that is absent, empty or unknown.
  for (const auto& c : {Case{"no sender device", "", own}, Case{"no sender account", kSender, std::nullopt},
                        Case{"empty sender account", kSender, ""}, Case{"unknown account", kSender, "stranger"}})
    EXPECT_FALSE(start(received(c.device, c.account), seen("t-1"))) << c.what;

  // The record's id is t-1 while the message names t-7, so the comparison at the end shows that
  // the message is passed on as given and not rebuilt from the record.
  ASSERT_TRUE(start(received(kSender, "friend-acct"), seen("t-7")));
  offers->wait_done();
  // Taken only after wait_done has returned, since that locks the same non-recursive mutex.
  std::lock_guard l(offers->m);
  EXPECT_EQ(offers->lan, std::vector<std::string>{kSender});
  EXPECT_EQ(offers->relations, std::vector{AccountRelation::Kind::Contact});
  ASSERT_EQ(offers->relayed.size(), 1u);
  EXPECT_EQ(offers->relayed[0].first, kSender);
  EXPECT_EQ(offers->relayed[0].second, seen("t-7"));
}

TEST_F(ReadReceipt, TheRelayLaneRunsWhateverTheLanLaneDidAndLogsItsFailures) {
  struct Case {
    const char* what;
    bool lan_address;
    bool reachable;
    Status result;
    std::vector<std::string> lines;
  };
  // In the first case the LAN lane reports success and the dropped line is still expected, because
  // that line speaks of the relay lane alone. A relay push that succeeds logs nothing; one that
  // fails logs its error text after a fixed prefix.
  const std::vector<Case> cases{
      {"LAN address, no relay", true, false, {}, {"read receipt dropped: sender not reachable"}},
      {"no LAN address, relay", false, true, {}, {}},
      {"relay push fails", false, true, fail(ErrorKind::Protocol, "offer push: peer identity mismatch"),
       {"read receipt push failed (best-effort): offer push: peer identity mismatch"}},
  };
  for (const auto& c : cases) {
    auto lane = std::make_shared<Offers>();
    lane->lan_address = c.lan_address;
    lane->reachable = c.reachable;
    lane->push_result = c.result;
    // The body runs here, on the test thread, with these lanes.
    SessionFixture g;
    auto session = g.open();
    test::LogCapture logs;
    // The relation is handed in ready made, so this fresh session needs neither an account nor
    // contacts.
    read_receipt::push({kSender, {AccountRelation::Kind::OwnAccount, {}}, seen("t-2"), session, lane});
    EXPECT_EQ(lane->lan, std::vector<std::string>{kSender}) << c.what;
    EXPECT_EQ(lane->anchor_asks, std::vector<std::string>{kSender}) << c.what;
    EXPECT_EQ(lane->relayed.size(), c.reachable ? 1u : 0u) << c.what;
    std::vector<std::string> lines;
    // Only events under the receipt's own target are compared, so lines from other parts of the
    // session cannot upset the result.
    for (const auto& e : logs.events())
      if (e.target == read_receipt::kTarget) {
        EXPECT_EQ(e.level, log::Level::Debug) << c.what;
        lines.push_back(e.message);
      }
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

TEST_F(ReadReceipt, AGoneSessionEndsTheJobWithoutTrafficOrLogLines) {
  std::weak_ptr<CoreSession> weak = s;
  // The fixture and the test each hold the session, so both let go before the weak pointer can
  // expire.
  f.session.reset();
  s.reset();
  ASSERT_TRUE(weak.expired());
  // Starts after the session has ended, because the check below covers events of every target and
  // would otherwise see those of the shutdown.
  test::LogCapture logs;
  read_receipt::push({kSender, {AccountRelation::Kind::OwnAccount, {}}, seen("t-3"), weak, offers});
  EXPECT_TRUE(offers->lan.empty());
  EXPECT_TRUE(offers->anchor_asks.empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST(ReadReceiptWithoutLanes, LogsBothSkipsAndSendsNothing) {
  SessionFixture f;
  auto s = f.open();
  test::LogCapture logs;
  // The lanes are left out of the job here, so both skips have to be logged without any lane being
  // called.
  read_receipt::push({kSender, {AccountRelation::Kind::OwnAccount, {}}, seen("t-4"), s});
  auto lan = logs.with_message("offer LAN push skipped: no LAN control address on record for this device");
  ASSERT_EQ(lan.size(), 1u);
  EXPECT_EQ(lan[0].field("device"), kSender);
  EXPECT_EQ(logs.with_message("read receipt dropped: sender not reachable").size(), 1u);
}

}  // namespace
}  // namespace pn
