// The session's account-server adapters against a raw loopback responder:
// the roster seam reads the roster signed by this device and keeps only
// what the account key signed; the escrow upload goes out through the
// self-healing client (offline gate included); a closed session's adapters
// fail without a request; the seam's field sync is the account services' own.
#include "session/account/account_service.hpp"
#include "session/account_server/account_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "platform/net_cost/registry.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/account_link/server_heal.hpp"
#include "support/raw_responder.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;

// Scans the header lines in order and returns what follows the first exact "Name: " prefix. The
// match is case-sensitive and wants the single space after the colon. A header that was not sent
// gives an empty string rather than an error.
std::string header(const RawRequest& r, std::string_view name) {
  for (const auto& h : r.header_lines())
    if (h.starts_with(std::string(name) + ": ")) return h.substr(name.size() + 2);
  // An empty result still makes a missing header visible: std::stoll throws on it in the roster
  // test, and a signature decoded from it cannot be 64 bytes long.
  return {};
}

// A provider whose reading never changes. With it installed, the escrow test's second upload is
// refused as offline before any request leaves.
struct Offline final : platform::net_cost::NetworkCostProvider {
  std::uint8_t reading() override { return 3; }
};

// Each test gets its own account, open session and responder. The responder is declared last and
// so destroyed first, before the mutex and roster_body that its handler reaches through the
// captured this.
class AccountServerAdapters : public ::testing::Test {
 protected:
  // The account has to exist before the session opens, because identity_ids() is dereferenced
  // without a check. The signal URL is pointed at the responder last, before a test makes its
  // first request.
  void SetUp() override {
    f.make_account();
    session = f.open();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use session without
    // checking it again.
    ASSERT_TRUE(session);
    ids = *session->identity_ids();
    *session->link_book().cells.signal_url.lock() = responder.base_url();
  }
  // The provider is set through a free function and outlives the fixture. Clearing it here covers
  // an ASSERT that leaves the escrow test early, which would otherwise hand the offline reading to
  // the next test.
  void TearDown() override { platform::net_cost::set_provider(nullptr); }

  // Signs the contract's bytes for a certificate, then writes the same fields out as JSON by hand.
  // The name goes in unescaped, so it must not hold quotes or backslashes. The device id is
  // derived from the filled key, so it always matches device_pubkey.
  std::string cert_json(const std::string& name, std::uint8_t device_fill, bool good_sig) {
    crypto::PublicKey32 pub{};
    pub.fill(device_fill);
    server_contract::CertPayload p{ids.account_id, key_id_hex(pub), encoding::base64_encode(pub), 5, name, "phone", 1};
    const auto seed = session->identity()->account.seed;
    // The forged variant is signed with the device's signing seed instead of the account's. It is
    // a well-formed signature over the right bytes, so only a check against the account key can
    // tell it apart.
    std::string sig = server_contract::sign_base64(crypto::as_bytes(server_contract::cert_payload_bytes(p)),
                                                   good_sig ? seed.span() : ids.signing_seed.span());
    // The literals here must stay equal to those in the payload above: enrolled_at 5, type "phone"
    // and v 1. If one side changes alone, the signature covers other bytes and the good
    // certificate is dropped too.
    return R"({"payload":{"account_id":")" + p.account_id + R"(","device_id":")" + p.device_id +
           R"(","device_pubkey":")" + p.device_pubkey + R"(","enrolled_at":5,"name":")" + name +
           R"(","type":"phone","v":1},"sig":")" + sig + R"("})";
  }
  // Works like cert_json: 7, 3 and 1 are signed and then repeated in the text as revoked_at,
  // roster_version and v. The 3 is what the roster test reads back from the kept revocation.
  std::string revocation_json(const std::string& device_id, bool good_sig) {
    server_contract::RevocationPayload p{ids.account_id, device_id, 7, 3, 1};
    const auto seed = session->identity()->account.seed;
    std::string sig = server_contract::sign_base64(crypto::as_bytes(server_contract::revocation_payload_bytes(p)),
                                                   good_sig ? seed.span() : ids.signing_seed.span());
    return R"({"payload":{"account_id":")" + p.account_id + R"(","device_id":")" + device_id +
           R"(","revoked_at":7,"roster_version":3,"v":1},"sig":")" + sig + R"("})";
  }

  test::SessionFixture f;
  std::shared_ptr<CoreSession> session;
  IdentityIds ids;
  // Guards roster_body between the test and the responder's handler, which has to run on another
  // thread because the test is blocked in its call while the answer is made.
  std::mutex mutex;
  std::string roster_body;
  // Answers by method alone, so a request to a wrong path is still answered. That is why the tests
  // check the recorded request lines themselves. The GET body is whatever the test last put in
  // roster_body.
  RawResponder responder{[this](const RawRequest& r) {
    std::lock_guard lock(mutex);
    if (r.request_line().starts_with("GET ")) return RawReply{RawResponder::answer(200, roster_body)};
    if (r.request_line().starts_with("PUT ")) return RawReply{RawResponder::answer(200, R"({"stored":1})")};
    return RawReply{RawResponder::answer(204, "")};
  }};
};

TEST_F(AccountServerAdapters, TheRosterSeamReadsSignedByThisDeviceAndKeepsWhatTheAccountKeySigned) {
  {
    // The block ends before the refresh. Holding the lock across that call would leave the handler
    // waiting for the mutex and the test waiting for the handler.
    std::lock_guard lock(mutex);
    // One good and one forged entry of each signed kind. The roster's version is 4 while the
    // revocation carries 3, so a mix-up of the two numbers would show. The handle has no signature
    // and is expected back all the same.
    roster_body = R"({"version":4,"devices":[)" + cert_json("kept", 1, true) + "," + cert_json("forged", 2, false) +
                  R"(],"revocations":[)" + revocation_json(std::string(64, 'a'), true) + "," +
                  revocation_json(std::string(64, 'b'), false) +
                  R"(],"handles":[{"handle":"ann","kind":"username","primary":false}]})";
  }
  auto roster = session->account().refresh_server_roster();
  ASSERT_TRUE(roster) << roster.error().display();
  EXPECT_EQ(roster->version, 4u);
  ASSERT_EQ(roster->devices.size(), 1u);
  EXPECT_EQ(roster->devices[0].name, "kept");
  ASSERT_EQ(roster->revocations.size(), 1u);
  EXPECT_EQ(roster->revocations[0].device_id, std::string(64, 'a'));
  EXPECT_EQ(roster->revocations[0].roster_version, 3u);
  ASSERT_EQ(roster->handles.size(), 1u);
  EXPECT_EQ(roster->handles[0].value, "ann");

  const auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string path = "/api/v1/accounts/" + ids.account_id + "/roster";
  EXPECT_EQ(reqs[0].request_line(), "GET " + path + " HTTP/1.1");
  EXPECT_EQ(header(reqs[0], "X-Device-ID"), ids.device_id);
  const std::int64_t ts = std::stoll(header(reqs[0], "X-Timestamp"));
  // The header carries whole seconds, so a clock at 1'800'000'000'999 ms would be sent as
  // 1'800'000'000. Exact equality needs the clock to stand still between the request and this
  // line.
  EXPECT_EQ(ts, f.clock->unix_now_ms() / 1000);
  auto sig = encoding::base64_decode(header(reqs[0], "X-Signature"));
  // The size is checked before the copy because the target array holds exactly 64 bytes.
  ASSERT_TRUE(sig && sig->size() == 64);
  crypto::Signature64 s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  // Rebuilt from the account id, the method, the bare path without host or protocol, and the
  // timestamp that was sent. A change to any of them in the signer makes the verification below
  // fail.
  const std::string message = server_contract::request_signing_message(ids.account_id, "", "GET", path, ts);
  EXPECT_TRUE(crypto::ed25519_verify(session->identity()->device_pub, crypto::as_bytes(message), s));
}

TEST_F(AccountServerAdapters, TheEscrowUploadGoesThroughTheHealingClientAndAClosedSessionSendsNothing) {
  // Taken while the session is open and kept, since the end of the test calls the same handle
  // after the close.
  auto escrow = session->account_server_service().escrow_server();
  ASSERT_TRUE(escrow);
  std::array<std::uint8_t, 16> entropy{};
  entropy.fill(9);
  // Runs the upload to its end on the session's own runtime. It captures session by reference, so
  // it must not be called once session has been reset.
  auto upload = [&] {
    return session->runtime().block_on(recovery::upload_escrow(escrow, ids.account_id, ids.device_id,
                                                               ids.signing_seed, entropy, 2,
                                                               session->identity()->account.seed,
                                                               f.clock->unix_now_ms()));
  };
  auto sent = upload();
  ASSERT_TRUE(sent);
  auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line(), "PUT /api/v1/recovery/escrow HTTP/1.1");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["blob_version"], 2);
  EXPECT_EQ(body["device_id"], ids.device_id);
  // A successful upload also records when the server was last reached, in seconds of the same
  // clock.
  EXPECT_EQ(session->link_book().cells.last_server_contact->load(),
            static_cast<std::uint64_t>(f.clock->unix_now_ms() / 1000));

  platform::net_cost::set_provider(std::make_shared<Offline>());
  auto offline = upload();
  ASSERT_FALSE(offline);
  auto* server = std::get_if<RecoveryError::Server>(&offline.error().value);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->error.message, "offline: this device reports no route to the internet");
  // Cleared so that the failures after the close come from the closed session and not from the
  // offline reading.
  platform::net_cost::set_provider(nullptr);

  // The adapters outlive the session only as handles that fail unsent.
  auto seam = session->neighbours().account_server;
  // The fixture holds a second reference to the session, so both must go before it can close.
  session.reset();
  f.session.reset();
  EXPECT_EQ(seam->check_client().error().message(), account_server::kNotStarted);
  // The session's runtime can no longer be used, so the coroutine gets a context of its own. run()
  // returns once it has finished, and the future is ready when it is read.
  boost::asio::io_context io;
  auto pending = boost::asio::co_spawn(io, escrow->put_recovery_escrow(nlohmann::ordered_json::object()),
                                       boost::asio::use_future);
  io.run();
  auto late = pending.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, account_server::kNotStarted);
  // Still the first upload's request: neither the offline attempt nor the late one reached the
  // responder.
  EXPECT_EQ(responder.requests().size(), 1u);
}

TEST_F(AccountServerAdapters, TheRosterSeamRunsTheSessionsOwnFieldSyncAndItsFieldsComeBack) {
  const std::string sibling(64, 'c'), other(64, 'd');
  const std::set<std::string> wanted{sibling, other};
  const std::string key = encoding::base64_encode(std::vector<std::uint8_t>(32, 5));
  {
    std::lock_guard lock(mutex);
    // The sibling's own key, and one written for another device by someone else.
    roster_body = R"({"fields":[{"field":"x25519.)" + sibling + R"(","value":")" + key +
                  R"(","revision":1,"updated_at":1,"writer":")" + sibling + R"("},{"field":"x25519.)" + other +
                  R"(","value":")" + key + R"(","revision":1,"updated_at":1,"writer":")" + sibling + R"("}]})";
  }
  // Two keys are asked for and one comes back. Both fields name the sibling as writer, so the one
  // for the other device was not written by the device it belongs to and is left out.
  auto keys = session->account().collect_device_keys(wanted);
  ASSERT_TRUE(keys) << keys.error().display();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->begin()->first, sibling);
  EXPECT_EQ(keys->begin()->second[0], 5);
  // The session's sync ran: it pulled, pushed this device's key, pulled
  // again, and remembers the names the server holds for the next pass.
  const std::string fields_path = "/api/v1/sync/" + ids.account_id + "/fields";
  auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request_line(), "GET " + fields_path + " HTTP/1.1");
  // Only the start of the line is compared, which leaves room for whatever follows the fields
  // path.
  EXPECT_TRUE(requests[1].request_line().starts_with("PUT " + fields_path)) << requests[1].request_line();
  EXPECT_NE(requests[1].body.find("x25519." + ids.device_id), std::string::npos);
  EXPECT_EQ(requests[2].request_line(), "GET " + fields_path + " HTTP/1.1");
  EXPECT_TRUE(session->account().server_fields().contains("x25519." + sibling));

  // Once the account services stop, nothing is asked of the server.
  static_cast<account::AccountService&>(session->account()).async_stop();
  auto none = session->account().collect_device_keys(wanted);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("account: the account services are not running"), std::string::npos)
      << none.error().display();
  // The count has not moved since the sync, so the refusal came without a fourth request.
  EXPECT_EQ(responder.requests().size(), 3u);
}

}  // namespace
}  // namespace pn
