/*
 * Feeds hand-made ping answers to a real Heartbeat through apply, with no server behind it, and
 * reads the effects from recording fakes. The host, the peer book and the clock are shared between
 * the fixture and the heartbeat, so a test can change a setting or add a listener between two
 * beats. Applying the same ping twice is the usual way to show what is announced once and what is
 * repeated. The last test covers start instead, which does ask for a server client.
 */
#include "session/signal/heartbeat.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/lan_candidate.hpp"
#include "platform/posix/file_storage.hpp"
#include "session/account_server/account_server.hpp"
#include "services/account_link/server_heal.hpp"
#include "support/fake_peers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "wires/signal/client.hpp"

namespace pn::heartbeat {
namespace {

using pn::test::CapturedEvent;

const std::string kOwn(64, 'a');
const std::string kSibling(64, 'b');
const std::string kStranger(64, 'e');

// Mailbox items and receipts go into one list, so a test can check the order across both kinds as
// well as the content.
struct Notices final : TransferOfferListener {
  void on_transfer_history_changed() override {}
  void on_settings_changed() override {}
  void on_mailbox_notify(std::string_view item, std::string_view, std::int64_t) override { seen.emplace_back(item); }
  void on_friend_send_receipt(std::string_view batch, std::string_view state) override {
    seen.push_back(std::string(batch) + ":" + std::string(state));
  }
  std::vector<std::string> seen;
};

// The signal service as the answer's steps reach it, recorded.
struct Host final : HeartbeatHost {
  bool alive() override { return true; }
  bool presence_online() override { return online_setting; }
  // kOwn is the id that the candidates test relays as this device's own and expects to be skipped.
  std::optional<Signer> signer() override { return Signer{std::string(64, 'c'), kOwn, {}}; }
  void release_deferred_revocations() override {}
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return std::nullopt; }
  std::optional<crypto::SecretKey32> account_key_material() override { return material; }
  void reconcile_same_account_presence() override {}
  void apply_same_account_online(const std::vector<std::string>& ids) override { online.push_back(ids); }
  bool take_friend_presence(const server_api::FriendPresence&) override { return false; }
  bool take_pending_offer(const server_api::PendingOffer&) override { return false; }
  std::shared_ptr<TransferOfferListener> offer_listener() override { return listener; }
  std::shared_ptr<FriendEventListener> friend_event_listener() override { return requests; }
  Status refresh_roster() override { return {}; }

  bool online_setting = true;
  crypto::SecretKey32 material;
  std::shared_ptr<Notices> listener;
  std::vector<std::vector<std::string>> online;
  struct Requests final : FriendEventListener {
    void on_event(FriendEvent e) override { accounts.push_back(e.account); }
    std::vector<std::string> accounts;
  };
  std::shared_ptr<Requests> requests = std::make_shared<Requests>();
};

class HeartbeatApply : public ::testing::Test {
 protected:
  HeartbeatApply() {
    // The candidates test seals with this same material, which the heartbeat gets by asking the
    // host; a different key on either side would leave nothing openable.
    host->material.data()[0] = 9;
    // The book takes related devices only: not the stranger.
    for (const auto& id : {kOwn, kSibling, std::string(64, 'd')}) peers->classes[id] = peers::PeerClass::SameAccount;
  }
  struct NoServer final : account_server::ServerClients {
    // A start that gets as far as asking for a client fails with this text, so the text in an
    // error proves that the client was asked for.
    Result<HealingServerApi> client() override { return fail(ErrorKind::Internal, "unused"); }
    bool parked() override { return false; }
  };
  // Members are built in the order they are declared, and the initialiser of beat uses dir, clock,
  // host and peers, so those four must stay above it. The constructor's body runs after all of
  // them and still reaches the heartbeat, because host and peers are shared pointers.
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<Heartbeat> beat = std::make_shared<Heartbeat>(
      clock, *SafeRuntime::build(), &crypto::os_random(), std::make_shared<signalling::OfferNotify>(), host,
      std::make_shared<NoServer>(),
      std::make_shared<account_link::LinkBook>(std::make_shared<platform::posix::FileStorage>(dir.path()), clock),
      peers);
};

TEST_F(HeartbeatApply, MailboxNoticesAreAnnouncedOnceAndOnlyToAListener) {
  server_api::PresencePing ping;
  ping.mailbox_notify.push_back({"m1", "f", 1});
  beat->apply(ping);  // no listener: nothing announced, nothing remembered
  host->listener = std::make_shared<Notices>();
  beat->apply(ping);
  beat->apply(ping);
  ping.mailbox_notify.push_back({"m2", "f", 2});
  beat->apply(ping);
  // "m1" appears although the first beat carried it with no listener set, and appears once
  // although three later beats carried it. The last beat lists both items and adds only "m2".
  EXPECT_EQ(host->listener->seen, (std::vector<std::string>{"m1", "m2"}));
}

// The listed requests are bounded as the pushes are: an id no account can
// have never reaches the page.
TEST_F(HeartbeatApply, FriendRequestIdsPastTheCapAreDropped) {
  server_api::PresencePing ping;
  // The bound is 128 characters inclusive: 128 passes, while 129, 20,000 and the empty id are
  // dropped. The second beat shows that an id already announced is not repeated.
  ping.friend_requests = {std::string(128, 'a'), std::string(20'000, 'b'), "", std::string(129, 'c')};
  beat->apply(ping);
  beat->apply(ping);
  EXPECT_EQ(host->requests->accounts, std::vector<std::string>{std::string(128, 'a')});
}

TEST_F(HeartbeatApply, ReceiptsReachTheListenerInOrder) {
  host->listener = std::make_shared<Notices>();
  beat->receipts().add_batch("batch", {"i1"}, 1);
  server_api::PresencePing ping;
  // The unknown item comes first to show that it is passed over without ending the walk. The batch
  // expects one item, so the single "i1" receipt yields both delivered and downloaded and then
  // removes the batch.
  ping.sent_receipts = {{"unknown", "downloaded"}, {"i1", "downloaded"}};
  ping.online_devices = std::vector<std::string>{kSibling};
  beat->apply(ping);
  EXPECT_EQ(host->listener->seen, (std::vector<std::string>{"batch:delivered", "batch:downloaded"}));
  EXPECT_FALSE(beat->receipts().has_batch("batch"));
  EXPECT_EQ(host->online, (std::vector<std::vector<std::string>>{{kSibling}}));
}

TEST_F(HeartbeatApply, SiblingCandidatesAreOpenedUnderTheirRelayedIds) {
  const std::int64_t now = clock->unix_now_ms();
  // The id given here is sealed into the candidate, apart from the map key it is relayed under;
  // the two can therefore be made to disagree.
  auto seal = [&](const std::string& id, const char* ip) {
    return *lan_candidate::seal(host->material.span(), id, boost::asio::ip::make_address_v4(ip),
                                static_cast<std::uint64_t>(now));
  };
  server_api::PresencePing ping;
  ping.lan_candidates[kSibling] = seal(kSibling, "10.0.0.2");
  ping.lan_candidates[kOwn] = seal(kOwn, "10.0.0.1");                  // our own: skipped
  ping.lan_candidates[kStranger] = seal(kStranger, "10.0.0.5");        // not for the book: skipped
  // This id is in the peer book as the same account, so it passes the check that stops the
  // stranger and fails only when opened, since the candidate inside names kSibling.
  ping.lan_candidates[std::string(64, 'd')] = seal(kSibling, "10.0.0.9");  // misattributed
  pn::test::LogCapture logs;
  beat->apply(ping);
  beat->apply(ping);
  const std::vector<std::pair<std::string, boost::asio::ip::address>> remembered{
      {kSibling, boost::asio::ip::make_address("10.0.0.2")}, {kSibling, boost::asio::ip::make_address("10.0.0.2")}};
  // A candidate that opens is handed to the peer book on each beat, so two beats leave two equal
  // entries. The drop line below is limited instead, and the manual clock does not move between
  // the beats.
  EXPECT_EQ(peers->remembered, remembered);
  std::vector<CapturedEvent> dropped;
  for (auto& e : logs.events())
    if (e.message.starts_with("dropping an unopenable sibling LAN candidate: ")) dropped.push_back(e);
  ASSERT_EQ(dropped.size(), 1u);  // once per device per 300 s
  EXPECT_NE(dropped[0].message.find("sender device id does not match the relayed key"), std::string::npos);
  // The log carries only the first eight characters of the device id.
  EXPECT_EQ(dropped[0].field("device"), std::string(8, 'd'));
  EXPECT_EQ(dropped[0].field("len"), "86");
}

TEST_F(HeartbeatApply, WithPresenceOffAStartSucceedsAndRunsNoLoop) {
  // The server is never asked: its client would fail the start.
  host->online_setting = false;
  EXPECT_TRUE(beat->start());
  EXPECT_FALSE(beat->running());
  host->online_setting = true;
  // With presence on, the same call asks for the client, passes its error back and leaves no loop
  // running.
  auto refused = beat->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unused");
  EXPECT_FALSE(beat->running());
}

}  // namespace
}  // namespace pn::heartbeat
