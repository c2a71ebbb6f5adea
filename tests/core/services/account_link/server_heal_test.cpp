// The self-healing server client over the real request path, against a
// raw loopback responder playing the account server: the class a failure
// gets, the offline gate, the one re-registration behind its 30-second
// gate, the last contact, and the revoked link parked once.
#include "session/account_server/account_server.hpp"
#include "services/account_link/server_heal.hpp"

#include <gtest/gtest.h>

#include <future>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "platform/net_cost/registry.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/raw_responder.hpp"
#include "session/signal/signal_service.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;
using test::SessionFixture;
using K = ServerApiError::Kind;
using server_heal::HealClass;
using namespace std::chrono_literals;

std::string json_reply(int status, const std::string& body) {
  return RawResponder::answer(status, body, "Content-Type: application/json\r\n");
}
// The error body as the client reads it. The texts are pasted in unescaped, so they must not
// contain quotes or backslashes.
std::string error_reply(int status, const std::string& code, const std::string& msg) {
  return json_reply(status, R"({"error":{"code":")" + code + R"(","msg":")" + msg + R"("}})");
}
// Method and path without the HTTP version, the form in which FakeServer picks its route and the
// tests list the traffic.
std::string path_of(const RawRequest& r) {
  const std::string line = r.request_line();
  const auto a = line.find(' ');
  return line.substr(0, line.find(' ', a + 1));
}
std::string header(const RawRequest& r, std::string_view name) {
  for (const auto& h : r.header_lines())
    if (h.starts_with(std::string(name) + ": ")) return h.substr(name.size() + 2);
  return {};
}

// A recognised code outranks the HTTP status: bad_request stays Terminal even with 500, and
// slow_consumer is Backoff even with 400. With an empty or unrecognised code the status decides,
// so 503, 408 and 429 are Backoff and 404 is Terminal. The "unknown device" text must match byte
// for byte and come with AuthFailed; the same text on a transport error does not count.
TEST(ServerHealClass, EachFailureGetsItsClassAndOnlyTheExactUnknownDeviceHeals) {
  const auto auth = [](std::string m) { return ServerApiError::of(K::AuthFailed, std::move(m)); };
  const struct {
    ServerApiError err;
    HealClass cls;
    bool unknown_device;
  } cases[] = {
      {auth("unknown device"), HealClass::Heal, true},
      {auth("unknown device "), HealClass::Heal, false},
      {auth("Unknown device"), HealClass::Heal, false},
      {auth("unknown device."), HealClass::Heal, false},
      {ServerApiError::server("", "x", 503), HealClass::Backoff, false},
      {ServerApiError::server("", "x", 408), HealClass::Backoff, false},
      {ServerApiError::server("", "x", 404), HealClass::Terminal, false},
      {ServerApiError::server("bad_request", "x", 500), HealClass::Terminal, false},
      {ServerApiError::server("stale_version", "x", 409), HealClass::Heal, false},
      {ServerApiError::server("slow_consumer", "x", 400), HealClass::Backoff, false},
      {ServerApiError::server("not_a_code", "x", 429), HealClass::Backoff, false},
      {ServerApiError::of(K::Transport, "unknown device"), HealClass::Backoff, false},
      {ServerApiError::of(K::OfferQuota, ""), HealClass::Backoff, false},
      {ServerApiError::clock_skew(5), HealClass::Heal, false},
      {ServerApiError::of(K::EscrowStaleVersion, ""), HealClass::Heal, false},
      {ServerApiError::of(K::DeviceRevoked, ""), HealClass::Terminal, false},
      {ServerApiError::of(K::Decode, ""), HealClass::Terminal, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_heal::error_class(c.err), c.cls) << c.err.display();
    EXPECT_EQ(server_heal::is_unknown_device(c.err), c.unknown_device) << c.err.display();
  }
}

// The server as the heal meets it: the roster answers by a script; the
// account and device routes answer as a real server would.
struct FakeServer {
  // Held for the whole answer, so the scripts run one at a time even when two clients call at
  // once, and a counter inside a script needs no lock of its own.
  std::mutex mutex;
  std::function<RawReply(const RawRequest&)> roster;
  std::function<RawReply(const RawRequest&)> ping;  // the heartbeat's; not found when unset
  std::string account_id;
  std::string create_answer_id;  // another id than the key's, when set
  bool forgets_everything = false;  // every route answers "unknown device"

  // The "forgets everything" switch is checked before any route, so it covers account creation and
  // registration too. A roster script must be set before that route is asked for; the ping script
  // may be missing and then falls through to 404.
  RawReply operator()(const RawRequest& r) {
    std::lock_guard lock(mutex);
    const std::string p = path_of(r);
    if (forgets_everything) return {error_reply(401, "auth_failed", "unknown device")};
    if (p == "POST /api/v1/accounts")
      return {json_reply(200, R"({"account_id":")" + (create_answer_id.empty() ? account_id : create_answer_id) +
                                  R"("})")};
    if (p == "POST /api/v1/accounts/" + account_id + "/devices") return {json_reply(200, R"({"roster_version":4})")};
    if (p.ends_with("/roster")) return roster(r);
    if (p == "POST /api/v1/presence/ping" && ping) return ping(r);
    return {error_reply(404, "not_found", "no such route")};
  }
};

// Each test opens a session with an account against its own FakeServer, then changes the server's
// scripts to play out a failure. The recorded request lines are the main evidence, since they show
// what was sent, how often and in which order.
class ServerHeal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the enrolment time end in 999 ms, so that the certificate test can tell cutting off
    // the milliseconds from rounding them.
    f.advance(999ms);
    f.make_account();
    session = f.open();
    ASSERT_TRUE(session);
    ids = *session->identity_ids();
    fake->account_id = ids.account_id;
    fake->roster = [](const RawRequest&) { return RawReply{json_reply(200, kRoster)}; };
    *session->link_book().cells.signal_url.lock() = responder.base_url();
  }
  // Undoes the provider the offline test installs, even when that test stops at a failed
  // assertion.
  void TearDown() override { platform::net_cost::set_provider(nullptr); }

  // Builds a new client for each use. The registration gate still holds from one client to the
  // next, so its state belongs to the session and not to the client.
  HealingServerApi client() {
    auto c = session->account_server_service().client();
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return std::move(*c);
  }
  // An empty account means this device's own. The signature is a filler, which works because the
  // fake server checks no headers; the fixed timestamp lets a test see whether a repeated call
  // reuses them.
  server_api::ServerResult<server_api::Roster> roster(HealingServerApi c, std::string account = {}) {
    if (account.empty()) account = ids.account_id;
    server_api::SignedHeaders h{ids.device_id, "c2ln", 1750000000};
    return session->runtime().block_on(c.get_roster(std::move(account), std::move(h)));
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : responder.requests()) out.push_back(path_of(r));
    return out;
  }
  // Unix seconds of the last successful contact, zero until there has been one.
  std::uint64_t last_contact() const { return session->link_book().cells.last_server_contact->load(); }

  static constexpr const char* kRoster = R"({"version":9,"devices":[],"revocations":[]})";
  SessionFixture f;
  std::shared_ptr<CoreSession> session;
  IdentityIds ids;
  std::shared_ptr<FakeServer> fake = std::make_shared<FakeServer>();
  // The callback holds its own reference to the fake server, so the server lives as long as the
  // callback does. This copies the member above, which therefore has to be declared first.
  RawResponder responder{[fake = fake](const RawRequest& r) { return (*fake)(r); }};
};

// One failed call leads to four requests: the roster, the account, the device, and the roster
// again. The caller sees just the final success.
TEST_F(ServerHeal, AForgottenDeviceRegistersOnceAndTheCallIsRepeatedWithTheSameHeaders) {
  int roster_calls = 0;
  fake->roster = [&](const RawRequest&) {
    // The counter goes up before the comparison, so the first call is refused and the later ones
    // are answered.
    return RawReply{++roster_calls == 1 ? error_reply(401, "auth_failed", "unknown device") : json_reply(200, kRoster)};
  };
  test::LogCapture logs;
  auto got = roster(client());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->version, 9u);
  const std::string roster_path = "GET /api/v1/accounts/" + ids.account_id + "/roster";
  EXPECT_EQ(paths(), (std::vector<std::string>{roster_path, "POST /api/v1/accounts",
                                               "POST /api/v1/accounts/" + ids.account_id + "/devices", roster_path}));
  const auto reqs = responder.requests();
  // The repeat carries the headers the caller signed for the first attempt; the client does not
  // sign them anew.
  EXPECT_EQ(header(reqs[0], "X-Timestamp"), header(reqs[3], "X-Timestamp"));
  EXPECT_EQ(logs.with_message("self-heal re-registered device on server").size(), 1u);
  EXPECT_EQ(last_contact(), static_cast<std::uint64_t>(f.clock->unix_now_ms() / 1000));

  // The registration is this device's certificate, signed by the account key.
  auto cert = record::read<server_contract::DeviceCert>(reqs[2].body);
  ASSERT_TRUE(cert) << reqs[2].body;
  EXPECT_TRUE(server_contract::verify_device_cert(*cert, session->identity()->account.public_key));
  EXPECT_EQ(cert->payload.device_id, ids.device_id);
  EXPECT_EQ(cert->payload.name, "this device");
  EXPECT_EQ(cert->payload.type, "desktop");
  // Enrolled at ...999 ms: the server gets the whole second before it.
  auto body = CertBody::from_cbor(session->identity_manager().self_cert()->body);
  ASSERT_TRUE(body);
  // Guards the next check: on a whole second, cutting off and rounding would give the same result.
  ASSERT_EQ(body->enrolled % 1000, 999);
  EXPECT_EQ(cert->payload.enrolled_at, body->enrolled / 1000);
}

// The gate is claimed before registering and stays shut for 30 seconds whatever comes of it. A
// server that keeps answering "unknown device" therefore costs one registration per window instead
// of an endless loop.
TEST_F(ServerHeal, TheGateLetsOneRegistrationThroughEveryThirtySecondsAndNoLoop) {
  fake->roster = [](const RawRequest&) { return RawReply{error_reply(401, "auth_failed", "unknown device")}; };
  test::LogCapture logs;
  // Two at once: one registers (and meets "unknown device" again, returned
  // as it is), the other returns its first error.
  auto a = std::async(std::launch::async, [&] { return roster(client()); });
  auto b = std::async(std::launch::async, [&] { return roster(client()); });
  for (auto* r : {&a, &b}) {
    auto got = r->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, K::AuthFailed);
    EXPECT_EQ(got.error().message, "unknown device");
  }
  auto count = [&](const std::string& p) { return std::ranges::count(paths(), p); };
  EXPECT_EQ(count("POST /api/v1/accounts"), 1);
  // Two first attempts plus the one repeat by the call that registered. The other call gets no
  // repeat.
  EXPECT_EQ(count("GET /api/v1/accounts/" + ids.account_id + "/roster"), 3);

  // Ten seconds after the claim the gate is still shut, so this call fails with its first error
  // and registers nothing.
  f.advance(10s);
  EXPECT_FALSE(roster(client()));
  EXPECT_EQ(count("POST /api/v1/accounts"), 1);
  EXPECT_FALSE(logs.with_message("server verb failed (Heal): server authentication failed: unknown device").empty());

  // A wall clock set back keeps the gate shut until it is 30 s past the claim again.
  f.clock->set_unix_ms(f.clock->unix_now_ms() - 3'600'000);
  EXPECT_FALSE(roster(client()));
  EXPECT_EQ(count("POST /api/v1/accounts"), 1);
  // Undoes the hour and adds 21 seconds. With the 10 from before, the clock stands 31 seconds past
  // the claim and the gate opens for a second registration.
  f.clock->set_unix_ms(f.clock->unix_now_ms() + 3'600'000 + 21'000);
  EXPECT_FALSE(roster(client()));
  EXPECT_EQ(count("POST /api/v1/accounts"), 2);
}

// The server answers the account creation with another account's id. The heal stops there, logs
// the mismatch and hands the caller the error that started it.
TEST_F(ServerHeal, AFailedRegistrationReturnsTheFirstErrorAndShutsTheGateToo) {
  fake->roster = [](const RawRequest&) { return RawReply{error_reply(401, "auth_failed", "unknown device")}; };
  fake->create_answer_id = std::string(64, 'e');
  test::LogCapture logs;
  auto got = roster(client());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "unknown device");
  // No device is registered under an account the server mapped elsewhere.
  EXPECT_EQ(paths().size(), 2u);
  EXPECT_EQ(logs.with_message("self-heal re-register failed: server returned account id " + std::string(64, 'e') +
                              ", expected " + ids.account_id)
                .size(),
            1u);
  // At 29 seconds the failed attempt still blocks a new one, so the third request is a lone roster
  // call.
  f.advance(29s);
  EXPECT_FALSE(roster(client()));
  EXPECT_EQ(paths().size(), 3u);
}

TEST_F(ServerHeal, OfflineNothingIsSentAndTheLastContactStays) {
  struct Offline final : platform::net_cost::NetworkCostProvider {
    // The reading the client treats as having no route, as the error text below shows.
    std::uint8_t reading() override { return 3; }
  };
  platform::net_cost::set_provider(std::make_shared<Offline>());
  auto c = client();
  // The refusal comes from this device and reads as a transport error. The empty request list
  // further down proves that nothing went out, for this call or for the account creation.
  auto got = roster(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "server transport error: offline: this device reports no route to the internet");
  auto created = session->runtime().block_on(c.create_account("AAAA"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, K::Transport);
  EXPECT_TRUE(responder.requests().empty());
  EXPECT_EQ(last_contact(), 0u);

  // The blob upload, the recovery code request and the escrow fetch still go.
  EXPECT_FALSE(session->runtime().block_on(c.put_share_blob("s1", 0, {ids.device_id, "c2ln", 1}, server_api::bytes_body("blob"), 4)));
  EXPECT_FALSE(session->runtime().block_on(c.request_recovery_otp("ann@example.org")));
  EXPECT_FALSE(session->runtime().block_on(c.fetch_recovery_escrow("ann@example.org", "123456")));
  // The fake server has no such routes and answers 404, so the three failures prove nothing by
  // themselves. That the requests arrived is the proof that the gate let them through.
  EXPECT_EQ(paths(), (std::vector<std::string>{"PUT /api/share/s1/blob/0", "POST /api/v1/otp/request",
                                               "POST /api/v1/recovery/fetch"}));

  // An unknown cost lets calls go.
  platform::net_cost::set_provider(nullptr);
  // This is the client built while offline. It works again at once, so the cost is read for each
  // call and not kept from construction.
  EXPECT_TRUE(roster(c));
  EXPECT_NE(last_contact(), 0u);
}

// Both calls succeed, yet only the registration counts as contact with this device's account.
// Creating the account leaves the time at zero.
TEST_F(ServerHeal, CreatingTheAccountLeavesTheLastContactRegisteringSetsIt) {
  auto c = client();
  auto pub = encoding::base64_encode(session->identity()->account.public_key);
  auto created = session->runtime().block_on(c.create_account(pub));
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, ids.account_id);
  EXPECT_EQ(last_contact(), 0u);
  auto auth = session->account_server_service().server_auth();
  ASSERT_TRUE(auth);
  auto version = session->runtime().block_on(c.register_device(ids.account_id, account_link::signed_device_cert(*auth)));
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 4u);
  EXPECT_NE(last_contact(), 0u);
}

// Account creation, registration and the blob upload take "unknown device" as their final answer.
// One request per call in the list shows that none was repeated and no registration was slipped
// in, although this client has credentials.
TEST_F(ServerHeal, OneAttemptOperationsNeverHeal) {
  fake->forgets_everything = true;
  auto c = client();
  auto& rt = session->runtime();
  auto auth = session->account_server_service().server_auth();
  EXPECT_EQ(rt.block_on(c.create_account("AAAA")).error().message, "unknown device");
  EXPECT_EQ(rt.block_on(c.register_device(ids.account_id, account_link::signed_device_cert(*auth))).error().message,
            "unknown device");
  EXPECT_EQ(rt.block_on(c.put_share_blob("s1", 3, {ids.device_id, "c2ln", 1}, server_api::bytes_body("b"), 1)).error().message, "unknown device");
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /api/v1/accounts",
                                               "POST /api/v1/accounts/" + ids.account_id + "/devices",
                                               "PUT /api/share/s1/blob/3"}));
  // Without credentials nothing re-registers either, behind an open gate.
  HealingServerApi bare(c.inner(), std::nullopt,
                        {std::make_shared<std::atomic<std::uint64_t>>(0), session->link_book().cells.last_server_contact,
                         nullptr, session->clock_handle()});
  EXPECT_FALSE(roster(bare));
  // One more request, the roster call itself: an open gate is not enough to start a registration.
  EXPECT_EQ(paths().size(), 4u);
}

// An id becomes one segment of the path, so a slash, "?", "#", a space, a control character or a
// dot segment could change which route is called. "%" is refused as well, since it could smuggle
// any of these in encoded form.
TEST_F(ServerHeal, APathSegmentThatCouldLeaveItsPlaceIsRefusedBeforeAnythingIsSent) {
  // (The empty segment is refused as well; the helper reads it as this account.)
  for (const std::string& bad : std::vector<std::string>{"../x", "..", ".", "a/b", "a?b", "a#b", "a%2e", "a b",
                                                         std::string("a\nb"), std::string("a\x7f")}) {
    auto got = roster(client(), bad);
    ASSERT_FALSE(got) << bad;
    // Found locally and reported as a bad request, which the core passes on as an invalid
    // argument.
    EXPECT_EQ(got.error().kind, K::BadRequest) << bad;
    EXPECT_EQ(to_pn_error(got.error()).kind(), ErrorKind::InvalidArgument);
  }
  EXPECT_TRUE(responder.requests().empty());
  // Ids as the server gives them go out unchanged.
  EXPECT_TRUE(roster(client(), ids.account_id));
  // Dots are fine inside a longer id; just "." and ".." on their own are refused.
  EXPECT_TRUE(roster(client(), "a.b-c_d~e"));
  EXPECT_EQ(paths().back(), "GET /api/v1/accounts/a.b-c_d~e/roster");
}

// Notes each revocation it is told about. The lock is there because two calls may meet the
// revocation on different threads.
struct RecordingListener final : RosterListener {
  void on_roster_updated(std::vector<DeviceCert>) override {}
  void on_account_revoked(std::string account_id, std::string handle) override {
    std::lock_guard lock(mutex);
    revoked.emplace_back(std::move(account_id), std::move(handle));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> revoked;
};

// Two calls meet the revocation at the same time. Both return the error, but the park runs once:
// one callback, one log line. The parked state must then hold within this session and in the next
// one.
TEST_F(ServerHeal, ARevokedDeviceParksOnceAndNeverRegistersAgain) {
  // Gives the link an account and a handle before the revocation. The handle is the label the
  // listener gets below.
  ASSERT_TRUE(session->link_book().change([&](LinkState& link) {
    link.registered = true;
    link.account_id = ids.account_id;
    link.handles = {"ann@example.org"};
    return true;
  }));
  auto listener = std::make_shared<RecordingListener>();
  session->roster_service().set_listener(listener);
  fake->roster = [](const RawRequest&) { return RawReply{error_reply(403, "device_revoked", "device revoked")}; };
  test::LogCapture logs;
  auto a = std::async(std::launch::async, [&] { return roster(client()); });
  auto b = std::async(std::launch::async, [&] { return roster(client()); });
  EXPECT_EQ(a.get().error().kind, K::DeviceRevoked);
  EXPECT_EQ(b.get().error().kind, K::DeviceRevoked);
  // Read without the lock, which is fine here because both calls have finished by now.
  EXPECT_EQ(listener->revoked, (std::vector<std::pair<std::string, std::string>>{{ids.account_id, "ann@example.org"}}));
  EXPECT_EQ(logs.with_message("this device was REVOKED from the account — link parked, heartbeat stopped, no auto-relink")
                .size(),
            1u);
  // Looks at the file itself, since the next session has nothing else to learn the revocation
  // from.
  auto stored = nlohmann::json::parse(f.read_file("server_link.json"));
  EXPECT_EQ(stored["registered"], false);
  EXPECT_EQ(stored["revoked"], true);

  // Parked, "unknown device" heals nothing.
  fake->roster = [](const RawRequest&) { return RawReply{error_reply(401, "auth_failed", "unknown device")}; };
  EXPECT_FALSE(roster(client()));
  // The same answer that makes a linked device register again has no effect here, although the
  // gate was never claimed.
  EXPECT_EQ(std::ranges::count(paths(), "POST /api/v1/accounts"), 0);

  // A later session opens parked: its registration fails before any request.
  const std::size_t before = responder.requests().size();
  // The test and the fixture each hold the session. Both must let go, so that the one opened next
  // starts from what is stored.
  session.reset();
  f.session.reset();
  auto again = f.open();
  ASSERT_TRUE(again);
  *again->link_book().cells.signal_url.lock() = responder.base_url();
  auto registered = again->runtime().block_on(again->account_server_service().register_device());
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind(), ErrorKind::CertInvalid);
  EXPECT_EQ(registered.error().message(), "device revoked: this device was removed from the account");
  // The refusal comes from the stored state: the server is not asked at all.
  EXPECT_EQ(responder.requests().size(), before);
}

// The park stops the heartbeat this session runs, whichever call met the
// revocation: another verb's, while the heartbeat sleeps between beats...
TEST_F(ServerHeal, AnotherVerbsRevocationStopsTheRunningHeartbeat) {
  auto& heartbeat = session->signal_service()->heartbeat();
  ASSERT_TRUE(session->signal_service()->start_heartbeat());
  ASSERT_TRUE(heartbeat.running());
  fake->roster = [](const RawRequest&) { return RawReply{error_reply(403, "device_revoked", "device revoked")}; };
  // The roster call, not the heartbeat, is the one that learns of the revocation.
  EXPECT_EQ(roster(client()).error().kind, K::DeviceRevoked);
  // Checked without waiting: the heartbeat is stopped by the time the failed call returns. The
  // next line shows that it cannot be started again either.
  EXPECT_FALSE(heartbeat.running());
  EXPECT_EQ(session->signal_service()->start_heartbeat().error().kind(), ErrorKind::CertInvalid);
}

// ...or the heartbeat's own ping: no beat follows it.
TEST_F(ServerHeal, ARevokedPingEndsTheHeartbeat) {
  fake->ping = [](const RawRequest&) { return RawReply{error_reply(403, "device_revoked", "device revoked")}; };
  auto& heartbeat = session->signal_service()->heartbeat();
  test::LogCapture logs;
  ASSERT_TRUE(session->signal_service()->start_heartbeat());
  // Polls for up to 5000 rounds of about a millisecond each, so a heartbeat that fails to stop
  // ends in a failed check and not in a hang.
  for (int i = 0; i < 5000 && heartbeat.running(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(heartbeat.running());
  // The park stops the heartbeat before it logs, so the line may come a moment later.
  const auto parked = [&] {
    return logs.with_message("this device was REVOKED from the account — link parked, heartbeat stopped, no auto-relink")
        .size();
  };
  EXPECT_TRUE(test::eventually([&] { return parked() > 0; }));
  EXPECT_EQ(parked(), 1u);
  const auto pings = std::ranges::count(paths(), "POST /api/v1/presence/ping");
  EXPECT_EQ(pings, 1);
  // Moves the session's clock on and then waits a little real time, so that a beat still scheduled
  // would have the chance to reach the server and be counted.
  f.advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(std::ranges::count(paths(), "POST /api/v1/presence/ping"), pings);
}

// The link was never given an account or a handle here. The listener still needs to know which
// account is gone, so the id comes from the identity and the label stays empty.
TEST_F(ServerHeal, ALinkWithoutAnAccountReportsTheIdentitysAccountAndNoLabel) {
  auto listener = std::make_shared<RecordingListener>();
  session->roster_service().set_listener(listener);
  fake->roster = [](const RawRequest&) { return RawReply{error_reply(403, "device_revoked", "device revoked")}; };
  EXPECT_EQ(roster(client()).error().kind, K::DeviceRevoked);
  EXPECT_EQ(listener->revoked, (std::vector<std::pair<std::string, std::string>>{{ids.account_id, ""}}));
}

// Registering fills in the server's side of the link, such as the roster version 4 from the fake
// device route, and must not wipe the username and avatar set before it.
TEST_F(ServerHeal, ARegistrationKeepsTheLinksProfileAndSavesIt) {
  ASSERT_TRUE(session->link_book().change([&](LinkState& link) {
    link.account_id = ids.account_id;
    link.username = "ann";
    link.avatar = "preset:cat";
    return true;
  }));
  auto linked = session->runtime().block_on(session->account_server_service().register_device());
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_TRUE(linked->registered);
  EXPECT_EQ(linked->roster_version, 4);
  EXPECT_EQ(linked->avatar, "preset:cat");
  // Drops the link held in memory, so that the status read next has to come from what the
  // registration saved.
  session->link_book().forget();
  const LinkState stored = session->account_server_service().status();
  EXPECT_TRUE(stored.registered);
  EXPECT_EQ(stored.username, "ann");
}

}  // namespace
}  // namespace pn
