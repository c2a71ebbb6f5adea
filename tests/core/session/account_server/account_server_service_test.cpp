// The account server service alone, over a fake context, a device made in a
// temporary directory and a raw loopback responder: no client before the
// start or after the stop (and no request), the registration saving the
// link, one park for any number of revocation answers, a service over a
// link stored as revoked that starts parked, and a link that follows the
// identity to a new account.
#include "session/account_server/account_server.hpp"
#include "session/account_server/roster_notice.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "identity/manager.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/posix/file_storage.hpp"
#include "services/account_link/server_heal.hpp"
#include "support/failing_storage.hpp"
#include "support/identity_fixtures.hpp"
#include "support/raw_responder.hpp"
#include "support/temp_dir.hpp"

namespace pn::account_server {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;
using K = ServerApiError::Kind;

struct FakeAccountServerServiceContext final : AccountServerContext {
  void link_revoked(const std::string& account_id, const std::string& label) override {
    std::lock_guard lock(mutex);
    revoked.emplace_back(account_id, label);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> revoked;
};

std::string json_reply(int status, const std::string& body) {
  return RawResponder::answer(status, body, "Content-Type: application/json\r\n");
}

class AccountServerAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    device = test::Device::open(dir.path() / "data", dir.path() / "config", clock);
    ASSERT_TRUE(identity::create_device_identity(*device.identity, test::seed_of(0x42).span(), "this device",
                                                 "desktop"));
    account_id = *device.identity->account_id();
    storage = std::make_shared<platform::posix::FileStorage>(dir.path() / "data");
    auto rt = SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
    ASSERT_TRUE(rt);
    runtime = std::move(*rt);
  }

  std::shared_ptr<AccountServerService> build() {
    auto link = std::make_shared<account_link::LinkBook>(storage, clock);
    *link->cells.signal_url.lock() = responder.base_url();
    return std::make_shared<AccountServerService>(context, device.identity, std::move(link), clock);
  }
  server_api::ServerResult<server_api::Roster> roster(AccountServerService& service) {
    auto c = service.client();
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    if (!c) return std::unexpected(ServerApiError::of(K::Transport, "no client"));
    server_api::SignedHeaders h{*device.identity->device_id(), "c2ln", 1750000000};
    return runtime->block_on(c->get_roster(account_id, std::move(h)));
  }

  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  test::Device device;
  std::string account_id;
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<FakeAccountServerServiceContext> context = std::make_shared<FakeAccountServerServiceContext>();
  std::mutex mutex;
  std::function<RawReply(const RawRequest&)> script = [](const RawRequest&) {
    return RawReply{json_reply(200, R"({"version":9,"devices":[],"revocations":[]})")};
  };
  RawResponder responder{[this](const RawRequest& r) {
    std::lock_guard lock(mutex);
    return script(r);
  }};
};

TEST_F(AccountServerAlone, NoClientOutsideStartAndStopAndNothingSent) {
  auto service = build();
  const auto refused = [&] {
    auto c = service->client();
    return !c && c.error().kind() == ErrorKind::Transport && c.error().message() == kNotStarted;
  };
  EXPECT_TRUE(refused());
  auto before = runtime->block_on(service->register_device());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), kNotStarted);

  service->start();
  ASSERT_TRUE(roster(*service));
  EXPECT_EQ(responder.requests().size(), 1u);
  EXPECT_EQ(service->link().status().last_server_contact_secs, 1'750'000'000);

  service->async_stop();
  EXPECT_TRUE(refused());
  EXPECT_FALSE(runtime->block_on(service->escrow_server()->request_recovery_otp("ann")));
  EXPECT_EQ(responder.requests().size(), 1u);
}

TEST_F(AccountServerAlone, TheRegistrationCreatesTheAccountAndSavesTheLink) {
  script = [this](const RawRequest& r) {
    const std::string line = r.request_line();
    if (line.starts_with("POST /api/v1/accounts ")) return RawReply{json_reply(200, R"({"account_id":")" + account_id + R"("})")};
    if (line.starts_with("POST /api/v1/accounts/" + account_id + "/devices "))
      return RawReply{json_reply(200, R"({"roster_version":4})")};
    return RawReply{json_reply(404, R"({"error":{"code":"not_found","msg":"no"}})")};
  };
  auto service = build();
  service->start();
  auto linked = runtime->block_on(service->register_device());
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_TRUE(linked->registered);
  EXPECT_EQ(linked->roster_version, 4);
  service->link().forget();
  const LinkStatus stored = service->link().status();
  EXPECT_TRUE(stored.registered);
  EXPECT_EQ(stored.account_id, account_id);
  EXPECT_NE(stored.last_server_contact_secs, 0);
  EXPECT_TRUE(context->revoked.empty());
}

TEST_F(AccountServerAlone, RevocationAnswersParkTheLinkOnceAndANewServiceStartsParked) {
  script = [](const RawRequest&) {
    return RawReply{json_reply(403, R"({"error":{"code":"device_revoked","msg":"device revoked"}})")};
  };
  auto service = build();
  ASSERT_TRUE(service->link().change([](LinkState& link) {
    link.registered = true;
    link.username = "ann";
    return true;
  }));
  service->start();
  auto a = std::async(std::launch::async, [&] { return roster(*service); });
  auto b = std::async(std::launch::async, [&] { return roster(*service); });
  EXPECT_EQ(a.get().error().kind, K::DeviceRevoked);
  EXPECT_EQ(b.get().error().kind, K::DeviceRevoked);
  EXPECT_TRUE(service->parked());
  // The link had no account id: the identity's goes to the page.
  EXPECT_EQ(context->revoked, (std::vector<std::pair<std::string, std::string>>{{account_id, "ann"}}));
  service->link().forget();
  EXPECT_FALSE(service->link().load().registered);
  EXPECT_TRUE(service->link().load().revoked);

  const std::size_t sent = responder.requests().size();
  auto again = build();
  again->start();
  EXPECT_TRUE(again->parked());
  auto registered = runtime->block_on(again->register_device());
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind(), ErrorKind::CertInvalid);
  EXPECT_EQ(registered.error().message(), account_link::kDeviceRevokedText);
  EXPECT_EQ(responder.requests().size(), sent);
  EXPECT_EQ(context->revoked.size(), 1u);
}

// The parking is the truth before its write lands (or when the write
// fails): a request refused as revoked is never followed by a status that
// says this device is still linked.
TEST_F(AccountServerAlone, TheStatusIsParkedThoughTheLinkFileCouldNotBeWritten) {
  script = [](const RawRequest&) {
    return RawReply{json_reply(403, R"({"error":{"code":"device_revoked","msg":"device revoked"}})")};
  };
  auto failing = std::make_shared<test::FailingStorage>(dir.path() / "data");
  storage = failing;
  auto service = build();
  ASSERT_TRUE(service->link().change([](LinkState& link) {
    link.registered = true;
    return true;
  }));
  failing->fail_writes_of(std::string(kServerLinkFile));
  service->start();
  EXPECT_EQ(roster(*service).error().kind, K::DeviceRevoked);
  ASSERT_TRUE(service->parked());
  EXPECT_FALSE(service->link().status().revoked);  // the write failed
  const LinkStatus status = service->status();
  EXPECT_TRUE(status.revoked);
  EXPECT_FALSE(status.registered);
  EXPECT_EQ(context->revoked.size(), 1u);
}

// A rotation moved this device to another account while no session ran:
// the started service's link follows it and lifts the old account's
// parking; a revocation answer to a request made for an account the
// identity has left parks nothing, one for the account it is on does.
TEST_F(AccountServerAlone, TheLinkFollowsANewAccountAndARevocationOfTheOldOneParksNothing) {
  script = [](const RawRequest&) {
    return RawReply{json_reply(403, R"({"error":{"code":"device_revoked","msg":"device revoked"}})")};
  };
  const std::string old_account(64, 'a');
  ASSERT_TRUE(build()->link().change([&](LinkState& l) {
    l.registered = true;
    l.revoked = true;
    l.account_id = old_account;
    l.roster_version = 7;
    l.handles = {"ann@example.org"};
    l.primary = "ann@example.org";
    l.username = "ann";
    l.revoked_device_ids = {std::string(64, 'c')};
    l.profile.fields["profile.emails"] = {R"(["ann@example.org"])", 3};
    l.profile.fields["profile.username"] = {"ann", 3};
    l.profile.fields["profile.avatar"] = {"preset:fox", 5};
    return true;
  }));
  auto service = build();
  EXPECT_TRUE(service->parked());
  service->start();
  EXPECT_FALSE(service->parked());
  service->link().forget();
  const LinkState l = service->link().load();
  EXPECT_EQ(l.account_id, account_id);
  EXPECT_FALSE(l.registered);
  EXPECT_FALSE(l.revoked);
  EXPECT_EQ(l.roster_version, 0);
  EXPECT_TRUE(l.handles.empty());
  EXPECT_FALSE(l.primary);
  EXPECT_EQ(l.username, "");
  EXPECT_TRUE(l.revoked_device_ids.empty());
  EXPECT_EQ(l.avatar, "preset:fox");
  EXPECT_EQ(l.profile.fields.size(), 1u);
  EXPECT_EQ(l.profile.dirty, (std::set<std::string>{"profile.avatar"}));
  // Started again on the same account: nothing moves.
  auto again = build();
  again->start();
  again->link().forget();
  EXPECT_EQ(again->link().load(), l);

  // The identity now names another account than the key the request was signed for.
  const auto current = *device.identity->record();
  auto moved = current;
  moved.account_id = std::string(64, 'b');
  device.identity->set_record(moved);
  EXPECT_EQ(roster(*again).error().kind, K::DeviceRevoked);
  EXPECT_FALSE(again->parked());
  EXPECT_TRUE(context->revoked.empty());
  device.identity->set_record(current);
  EXPECT_EQ(roster(*again).error().kind, K::DeviceRevoked);
  EXPECT_TRUE(again->parked());
  EXPECT_EQ(context->revoked.size(), 1u);
}

// Over the context the open gives it, a parked link reaches the roster's
// followers (the heartbeat's stop) before the page hears this device left.
TEST_F(AccountServerAlone, ARevokedLinkReachesTheRostersFollowersAndThenThePage) {
  script = [](const RawRequest&) {
    return RawReply{json_reply(403, R"({"error":{"code":"device_revoked","msg":"device revoked"}})")};
  };
  struct Told final : RosterListener, roster_service::RosterFollower {
    void on_roster_updated(std::vector<SignedCertBody>) override {}
    void on_account_revoked(std::string id, std::string handle) override { add("page " + id + " " + handle); }
    void roster_changed() override {}
    void account_revoked() override { add("follower"); }
    void add(std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto told = std::make_shared<Told>();
  auto book = std::make_shared<roster_service::RosterService>(device.identity, device.data_dir, nullptr);
  book->set_listener(told);
  book->follow(told);
  auto link = std::make_shared<account_link::LinkBook>(storage, clock);
  *link->cells.signal_url.lock() = responder.base_url();
  ASSERT_TRUE(link->change([](LinkState& l) {
    l.registered = true;
    l.username = "ann";
    return true;
  }));
  auto service = std::make_shared<AccountServerService>(std::make_shared<RosterNotice>(book), device.identity,
                                                        std::move(link), clock);
  service->start();
  EXPECT_EQ(roster(*service).error().kind, K::DeviceRevoked);
  EXPECT_EQ(told->lines, (std::vector<std::string>{"follower", "page " + account_id + " ann"}));
}

}  // namespace
}  // namespace pn::account_server
