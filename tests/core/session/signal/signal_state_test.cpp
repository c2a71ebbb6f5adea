// The signalling service's own state, built from fakes of its contexts and
// of the services it takes, with no session: the deferred foreground kick,
// the foreground edge's debounce, the same-account online set, the client
// the session's verbs read, and nothing started outside start and stop.
#include <gtest/gtest.h>

#include "platform/posix/file_storage.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/signal/signal_service.hpp"
#include "session/signal/turn_creds.hpp"
#include "support/fake_peers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::signal_service {
namespace {

using namespace std::chrono_literals;

// identity_present steers has_identity() alone; identity() returns nothing either way, so a test
// can make an account look present without supplying its keys. The dropped list keeps each reason
// in call order, and the stop is checked against it.
struct FakeSignalStateContext final : SignalContext {
  bool identity_present = false;
  std::vector<std::string> dropped;

  std::optional<SignalIdentity> identity() override { return std::nullopt; }
  bool has_identity() override { return identity_present; }
  void set_server_presence(const std::string&, bool) override {}
  void drop_server_lanes(std::string_view reason) override { dropped.emplace_back(reason); }
  bool foreground() override { return true; }
  control::SealSaltAdv salt_advert_for_peer(const std::string&) override { return {}; }
};

struct FakeHeartbeatContext final : HeartbeatContext {
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return std::nullopt; }
  std::optional<crypto::SecretKey32> account_key_material() override { return std::nullopt; }
  std::shared_ptr<TransferOfferListener> offer_listener() override { return nullptr; }
};

struct NoRoster final : account::RosterRefresh {
  Result<VerifiedRoster> refresh_server_roster() override { return fail(ErrorKind::Transport, "no server"); }
};

// No server is reachable: every client fails as an unset address does.
struct NoServer final : account_server::ServerClients {
  Result<HealingServerApi> client() override {
    // Counted before the failure is returned, so a test can tell a verb that never asked for a
    // client from one that asked and was refused.
    ++asked;
    return fail(ErrorKind::InvalidArgument, "no signal server configured; call set_signal_server");
  }
  bool parked() override { return false; }
  int asked = 0;
};

struct Presence final : settings::PresenceSetting {
  bool presence_online() override { return online; }
  bool online = true;
};

struct Revocations final : revocation::DeferredRevocations {
  void release_deferred() override {}
};

// The unified list's rows of this account's devices: how often a relay
// presence was set.
struct Rows final : UnifiedDevices {
  std::vector<std::string> device_ids() override { return {}; }
  // Counts calls and ignores both the id and the online flag, so a row set to offline adds one
  // just as a row set to online does.
  void set_server_presence(const std::string&, bool, const std::string&) override { ++presence_set; }
  void drop_friend_rows(const std::string&) override {}
  std::vector<UnifiedDevice> snapshot() override { return {}; }
  void set_listener(std::shared_ptr<UnifiedDeviceListener>) override {}
  int presence_set = 0;
};

struct Names final : roster_service::RosterNames {
  // Two devices, "a" and "b", make up the roster, which is why one accepted online set raises
  // Rows::presence_set by two.
  std::vector<std::pair<std::string, std::string>> cert_ids() override { return {{"a", "desk"}, {"b", "laptop"}}; }
};

struct View final : SignalClient {
  bool up = true;
  // Read afresh on each call, so flipping up changes what the service sees without publishing the
  // client again.
  bool registered() const override { return up; }
};

class SignalState : public ::testing::Test {
 protected:
  // The members below are built before this body runs, so each test begins with a complete service
  // that has already been started.
  SignalState() { service->start(); }
  // Writes the shared cell directly, past set_server_url(), so neither its scheme check nor its
  // replay of a deferred kick takes place.
  void set_url(std::string url) { *link->cells.signal_url.lock() = std::move(url); }

  // Declared ahead of link because members are built in this order and link's storage needs the
  // path. Destruction runs in reverse, so the directory outlives the link book that uses it.
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeSignalStateContext> context = std::make_shared<FakeSignalStateContext>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<NoServer> server = std::make_shared<NoServer>();
  std::shared_ptr<account_link::LinkBook> link = std::make_shared<account_link::LinkBook>(
      std::make_shared<platform::posix::FileStorage>(dir.path()), clock);
  std::shared_ptr<Presence> presence = std::make_shared<Presence>();
  std::shared_ptr<Rows> rows = std::make_shared<Rows>();
  // Has to stay the last member, as its parts copy the pointers above. The tests keep those same
  // pointers, so a change made to a fake or to the link cell is what the running service reads.
  std::shared_ptr<SignalService> service = std::make_shared<SignalService>(SignalParts{
      .clock = clock,
      .runtime = *SafeRuntime::build(),
      .random = &crypto::os_random(),
      .context = context,
      .heartbeat_context = std::make_shared<FakeHeartbeatContext>(),
      .relations = peers,
      .addresses = peers,
      .server = server,
      .link = link,
      .presence = presence,
      .revocations = std::make_shared<Revocations>(),
      .roster = std::make_shared<NoRoster>(),
      .devices = rows,
      .roster_names = std::make_shared<Names>(),
      .peer_transfers = std::make_shared<sm::PeerTransferTable>(clock),
      .turn = std::make_shared<turn_creds::TurnCache>(),
  });
};

TEST_F(SignalState, AKickWithNoServerIsDeferredOnceAndOnlyThen) {
  test::LogCapture logs;
  // Nothing has been kicked yet, so there is no mark to take.
  EXPECT_FALSE(service->take_deferred_kick());
  service->kick();
  service->kick();
  EXPECT_EQ(logs.with_message("WS kick deferred — no signal server configured yet (replayed on set_server_url)").size(),
            2u);
  // Both kicks logged a deferral, but they share one mark: the first take returns it and clears
  // it, and the second finds nothing.
  EXPECT_TRUE(service->take_deferred_kick());
  EXPECT_FALSE(service->take_deferred_kick());
  // A server but no account: skipped, not deferred.
  set_url("ws://127.0.0.1:1/ws");
  service->kick();
  EXPECT_EQ(logs.with_message("WS kick skipped — no account on this device, nothing to register").size(), 1u);
  EXPECT_FALSE(service->take_deferred_kick());
}

// An edge that changed is acted on at once and restarts the five seconds. The one at 4999 does so,
// which makes 9998 too early (4999 ms later) and 9999 just late enough (5000 ms later). That last
// one restarts the window again, so a repeat at the same instant is ignored.
TEST_F(SignalState, ARepeatedForegroundEdgeIsActedOnOncePerFiveSeconds) {
  // Milliseconds since the first edge, whether the edge changed, acted on.
  const std::tuple<std::int64_t, bool, bool> steps[] = {
      {0, false, true},     {4'999, false, false}, {4'999, true, true},
      {9'998, false, false}, {9'999, false, true},  {9'999, false, false},
  };
  std::int64_t at = 0;
  for (const auto& [t, changed, acted] : steps) {
    // The clock moves by differences while the table holds absolute times, so at carries the
    // previous row's time. Rows that share a time advance it by zero.
    clock->advance(std::chrono::milliseconds(t - at));
    at = t;
    EXPECT_EQ(service->take_foreground_edge(changed), acted) << t << (changed ? " changed" : "");
  }
}

TEST_F(SignalState, TheOnlineSetFollowsEachPushUnderItsCeilingAndTheStopClearsIt) {
  // No value means no push has arrived yet. That differs from the empty set below, which is a push
  // saying that nobody is online.
  EXPECT_FALSE(service->same_account_online().has_value());
  // The repeated "b" folds into one entry, and the order of arrival does not matter.
  service->apply_same_account_online({"b", "a", "b"});
  EXPECT_EQ(service->same_account_online(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(rows->presence_set, 2);  // each roster device's row follows the set
  service->apply_same_account_online({});
  EXPECT_EQ(service->same_account_online(), std::set<std::string>{});
  test::LogCapture logs;
  // The ceiling is held against the length of the list as it arrived: these are all the same id
  // and would fold into a set of one, yet the frame is refused. The earlier set stays as it was.
  service->apply_same_account_online(std::vector<std::string>(kMaxOnlineSet + 1, "x"));
  EXPECT_EQ(service->same_account_online(), std::set<std::string>{});
  // Two rows for the first push and two for the empty one, which has to reach the rows as well to
  // turn them off. The refused frame adds none.
  EXPECT_EQ(rows->presence_set, 4);
  EXPECT_EQ(logs.with_message("device_presence online set exceeds the roster ceiling — frame ignored").size(), 1u);

  // The client the verbs read counts only while registered.
  auto view = std::make_shared<View>();
  service->publish_client(view);
  EXPECT_EQ(service->signal_client(), view);
  view->up = false;
  EXPECT_EQ(service->signal_client(), nullptr);
  // Registered again before the stop, so the null client read afterwards comes from the stop and
  // not from this flag.
  view->up = true;

  service->stop_client();
  EXPECT_EQ(service->signal_client(), nullptr);
  // The stop goes back to no value rather than to an empty set, so a stopped service does not
  // claim that nobody is online.
  EXPECT_FALSE(service->same_account_online().has_value());
  // The whole list is compared, so the lanes were dropped exactly once in this test, and by the
  // stop: neither the pushes nor the lapse in registration did it.
  EXPECT_EQ(context->dropped, (std::vector<std::string>{"registration dropped"}));
}

TEST_F(SignalState, ANewUrlReplaysTheDeferredKickOnceAndOnlyWhilePresenceIsOn) {
  test::LogCapture logs;
  // Counts over the whole capture, so the figure is a running total and not the replays since the
  // last check.
  const auto replayed = [&] { return logs.with_message("replaying the deferred WS kick (server now configured)").size(); };
  EXPECT_EQ(service->set_server_url("https://server.example").error().message(),
            "server url must start with ws:// or wss://");
  // A refused address is not stored, so the kick that follows still finds no server and is
  // deferred.
  EXPECT_FALSE(link->cells.signal_url.lock()->has_value());
  service->kick();
  presence->online = false;
  ASSERT_TRUE(service->set_server_url("ws://127.0.0.1:1/ws"));
  EXPECT_EQ(*link->cells.signal_url.lock(), "ws://127.0.0.1:1/ws");
  EXPECT_EQ(replayed(), 0u);  // the mark is taken all the same
  // The address has to go before the next kick. With one still set and no account, that kick would
  // be skipped and leave no mark to replay.
  service->clear_server();
  service->kick();
  presence->online = true;
  ASSERT_TRUE(service->set_server_url("wss://127.0.0.1:1/ws"));
  // The first of these two calls took the mark, so the second succeeds with nothing left to replay
  // and the count stays at one.
  ASSERT_TRUE(service->set_server_url("wss://127.0.0.1:1/ws"));
  EXPECT_EQ(replayed(), 1u);
  // No account: the restart changes nothing.
  EXPECT_EQ(service->restart_at("ws://127.0.0.1:2/ws").error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(*link->cells.signal_url.lock(), "wss://127.0.0.1:1/ws");
}

TEST_F(SignalState, AfterTheStopNoVerbStartsAnything) {
  set_url("ws://127.0.0.1:1/ws");
  // With an address and an identity both in place, the refusals below can only come from the stop.
  context->identity_present = true;
  service->async_stop();
  service->wait_stopped();
  // Opened once the stop has finished, so lines logged while stopping are not counted against the
  // verbs.
  test::LogCapture logs;
  const auto ensured = service->ensure();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), "signalling: the signal service is not running");
  EXPECT_FALSE(service->start_heartbeat());
  service->kick();
  service->push_wake("offer");
  EXPECT_EQ(service->open_signal_on_demand(), nullptr);
  EXPECT_EQ(server->asked, 0);
  // After the stop a kick is dropped silently: it logs neither the deferral nor the skip that a
  // running service would.
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(service->listener_count(), 0u);
}

}  // namespace
}  // namespace pn::signal_service
