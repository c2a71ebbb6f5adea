// The account's own server requests over the real self-healing client,
// against a loopback responder: what each one sends, which statement it
// signs, and under which key the signature verifies.
#include "services/account_link/link_service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "domain/crypto/encoding.hpp"
#include "platform/net_cost/registry.hpp"
#include "session/account_server/account_server.hpp"
#include "services/account_link/server_heal.hpp"
#include "support/raw_responder.hpp"
#include "support/session_fixture.hpp"
#include "session/account/account_service.hpp"

namespace pn {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;
using test::SessionFixture;
namespace link = account_link::service;
using namespace std::chrono_literals;

// Passed in as the time of signing, so that the expected statements below can spell out 1750000000
// as literal text.
constexpr std::int64_t kTs = 1750000000;
constexpr const char* kHandle = "ann@example.org";
constexpr const char* kCode = "123456";

// Cuts the request line at its second space: "GET /x?q=1 HTTP/1.1" gives "GET /x?q=1", with the
// query still attached. A line with fewer spaces comes back whole.
std::string line_of(const RawRequest& r) {
  const std::string line = r.request_line();
  const auto a = line.find(' ');
  return line.substr(0, line.find(' ', a + 1));
}
// The name is matched with its exact case and a following ": ". A missing header gives an empty
// string, which then fails the comparison with the expected value.
std::string header(const RawRequest& r, std::string_view name) {
  for (const auto& h : r.header_lines())
    if (h.starts_with(std::string(name) + ": ")) return h.substr(name.size() + 2);
  return {};
}
std::string json_reply(const std::string& body) {
  return RawResponder::answer(200, body, "Content-Type: application/json\r\n");
}
// A missing signature, bad base64 or a length other than 64 counts as not verified. The length
// check must come before the copy, which writes into a fixed 64-byte array.
bool verifies(const crypto::PublicKey32& key, const std::string& message, const std::string& sig_b64) {
  auto sig = encoding::base64_decode(sig_b64);
  if (!sig || sig->size() != 64) return false;
  crypto::Signature64 s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  return crypto::ed25519_verify(key, crypto::as_bytes(message), s);
}

// Gives each test an open session with an account, whose server address points at the loopback
// responder. The account key and the device key are kept side by side, because the tests check
// which of the two signed a request.
class LinkService : public ::testing::Test {
 protected:
  void SetUp() override {
    f.advance(999ms);
    f.make_account();
    session = f.open();
    ASSERT_TRUE(session);
    auto id = session->identity();
    ASSERT_TRUE(id);
    aid = id->account_id;
    did = id->device_id;
    account_pub = id->account.public_key;
    device_pub = id->device_pub;
    account = {id->account.public_key, id->account.seed};
    device = {id->device_id, id->device_seed};
    *session->link_book().cells.signal_url.lock() = responder.base_url();
  }
  // The provider is process-wide, so it is cleared for whichever test runs next.
  void TearDown() override { platform::net_cost::set_provider(nullptr); }

  HealingServerApi client() {
    auto c = session->account_server_service().client();
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return std::move(*c);
  }
  // Blocks until the operation has finished, so a test can look at the responder's requests as
  // soon as this returns.
  template <class A>
  auto run(A a) {
    return session->runtime().block_on(std::move(a));
  }

  // Picks the reply by method and path; the lookup is matched by prefix because its line carries
  // the query. Unlisted routes get an empty 204. The handle calls succeed on that, so the handle
  // they return is the one they were given and not something read from the reply.
  RawReply answer(const RawRequest& r) {
    const std::string l = line_of(r);
    if (l == "GET /api/v1/accounts/" + aid + "/usage")
      return {json_reply(R"({"account_id":")" + usage_account + R"(","plan":{"plan_id":"free"},"month":"2026-12","usage":[]})")};
    if (l == "POST /api/v1/accounts/" + aid + "/delete")
      return {json_reply(R"({"receipt_id":"r1","deleted_at":5,"tables_purged":"devices, handles"})")};
    if (l.starts_with("GET /api/v1/directory/resolve?")) return {json_reply(R"({"account_id":"b0b"})")};
    if (l.ends_with("/revoke")) return {json_reply(R"({"roster_version":8})")};
    return {RawResponder::answer(204, "")};
  }

  SessionFixture f;
  std::shared_ptr<CoreSession> session;
  std::string aid, did;
  // The account id the usage reply claims. A test sets it before asking for usage: equal to aid
  // for a good answer, anything else for a mismatch.
  std::string usage_account;
  crypto::PublicKey32 account_pub{}, device_pub{};
  link::AccountKey account;
  link::DeviceKey device;
  // Declared last because its callback reads aid and usage_account through this: it is built after
  // them and destroyed before them.
  RawResponder responder{[this](const RawRequest& r) { return answer(r); }};
};

// Runs each call once and compares what reached the server with a table row: the request line,
// where the signature sits, the key it belongs to and the exact signed text. That text is JSON
// without spaces and with its keys in alphabetical order. Signatures cover bytes, so a reordered
// key or a changed version number fails the row even where the JSON means the same.
TEST_F(LinkService, EachRequestSignsItsStatementUnderItsKey) {
  usage_account = aid;
  const std::string other = std::string(64, 'c');
  // Left open inside the purpose string on purpose: a row appends its ending, so adding
  // verify","v":1} completes the statement for verify_handle.
  const std::string purpose = R"({"account_id":")" + aid + R"(","handle":"ann@example.org","purpose":")";
  // The digest covers the deletion body as it stands before "sig" is added, since a signature
  // cannot cover itself. The key order code, device_id, ts matters here too.
  const std::string body_digest = encoding::to_hex(crypto::sha256(crypto::as_bytes(
      R"({"code":"123456","device_id":")" + did + R"(","ts":1750000000})")));
  enum class Key { None, Account, Device };
  enum class Sig { None, Body, Header };
  const struct Case {
    const char* name;
    // Held as a function so that the request goes out inside the loop, after the earlier requests
    // have been counted.
    std::function<bool()> call;  // true when the call succeeded with the expected answer
    std::string line;            // method and path (a prefix for a query)
    Sig where;
    Key key;
    std::string message;
  } cases[] = {
      {"request_handle_otp", [&] { return bool(run(link::request_handle_otp(client(), account, kHandle))); },
       "POST /api/v1/otp/request", Sig::None, Key::None, ""},
      {"verify_handle",
       [&] { return run(link::verify_handle(client(), account, kHandle, kCode)) == std::string(kHandle); },
       "POST /api/v1/otp/verify", Sig::Body, Key::Account, purpose + R"(verify","v":1})"},
      {"set_primary_handle",
       [&] { return run(link::set_primary_handle(client(), account, kHandle, kCode, kTs)) == std::string(kHandle); },
       "POST /api/v1/directory/primary", Sig::Body, Key::Account, purpose + R"(set_primary","ts":1750000000,"v":2})"},
      {"request_change_primary_otp",
       [&] { return bool(run(link::request_change_primary_otp(client(), account, kHandle))); },
       "POST /api/v1/otp/request", Sig::Body, Key::Account, purpose + R"(change_primary","v":1})"},
      {"request_remove_handle_otp",
       [&] { return bool(run(link::request_remove_handle_otp(client(), account, kHandle))); },
       "POST /api/v1/otp/request", Sig::Body, Key::Account, purpose + R"(remove_handle","v":1})"},
      {"remove_handle",
       [&] { return run(link::remove_handle(client(), account, kHandle, kCode)) == std::string(kHandle); },
       "POST /api/v1/directory/remove", Sig::Body, Key::Account, purpose + R"(remove_handle","v":1})"},
      {"request_delete_account_otp",
       [&] { return bool(run(link::request_delete_account_otp(client(), account, kHandle))); },
       "POST /api/v1/otp/request", Sig::Body, Key::Account, purpose + R"(delete_account","v":1})"},
      {"delete_account",
       [&] {
         // The reply lists the purged tables in one string, "devices, handles"; the call splits it
         // at the comma and drops the space.
         auto got = run(link::delete_account(client(), account_pub, device, kCode, kTs));
         return got && got->receipt_id == "r1" && got->tables_purged == std::vector<std::string>{"devices", "handles"};
       },
       "POST /api/v1/accounts/" + aid + "/delete", Sig::Body, Key::Device,
       R"({"account_id":")" + aid + R"(","body_sha256":")" + body_digest + R"(","method":"POST","path":"/api/v1/accounts/)" +
           aid + R"(/delete","ts":1750000000,"v":1})"},
      {"account_usage",
       [&] {
         // The answer is accepted because its account id equals the one derived from account_pub;
         // the last test in this file covers the other case.
         auto got = run(link::account_usage(client(), account_pub, device, kTs));
         return got && got->account_id == aid && got->plan_id == "free";
       },
       "GET /api/v1/accounts/" + aid + "/usage", Sig::Header, Key::Device,
       R"({"account_id":")" + aid + R"(","body_sha256":"","method":"GET","path":"/api/v1/accounts/)" + aid +
           R"(/usage","ts":1750000000,"v":1})"},
      {"resolve_handle",
       [&] { return run(link::resolve_handle(client(), account_pub, device, kHandle, kTs)) == std::string("b0b"); },
       "GET /api/v1/directory/resolve?handle=", Sig::Header, Key::Device,
       R"({"account_id":")" + aid +
           R"(","body_sha256":"","method":"GET","path":"/api/v1/directory/resolve","query":{"handle":"ann@example.org"},"ts":1750000000,"v":2})"},
      {"send_signed_payload",
       [&] { return run(link::send_signed_payload(client(), account, other, 7, kTs)) == std::uint64_t{8}; },
       "POST /api/v1/accounts/" + aid + "/devices/" + other + "/revoke", Sig::Body, Key::Account,
       R"({"account_id":")" + aid + R"(","device_id":")" + other +
           R"(","revoked_at":1750000000,"roster_version":7,"v":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder keeps collecting across rows, so a row is judged by the growth. Exactly one
    // more request also rules out a hidden retry or re-registration.
    const std::size_t before = responder.requests().size();
    EXPECT_TRUE(c.call());
    const auto reqs = responder.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const RawRequest& r = reqs.back();
    EXPECT_TRUE(line_of(r).starts_with(c.line)) << line_of(r);
    std::string sig;
    if (c.where == Sig::Header) {
      sig = header(r, "X-Signature");
      EXPECT_EQ(header(r, "X-Device-ID"), did);
      EXPECT_EQ(header(r, "X-Timestamp"), std::to_string(kTs));
    } else {
      // Parsing without exceptions turns a malformed body into a value that is not an object, so
      // the assertion can print the body instead of the test dying on a throw.
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << r.body;
      if (body.contains("sig")) sig = body["sig"].get<std::string>();
      if (c.where == Sig::None) EXPECT_FALSE(body.contains("sig")) << r.body;
    }
    // The plain code request has no signature to verify; its absence was checked above.
    if (c.key == Key::None) continue;
    EXPECT_TRUE(verifies(c.key == Key::Account ? account_pub : device_pub, c.message, sig)) << c.message;
    // Never under the other key.
    EXPECT_FALSE(verifies(c.key == Key::Account ? device_pub : account_pub, c.message, sig));
  }
}

// Sends three requests in a fixed order, which the indexes 0 to 2 below rely on.
TEST_F(LinkService, TheDeletionBodyCarriesCodeDeviceAndTimeAndTheOtpRequestsTheirPurpose) {
  usage_account = aid;
  ASSERT_TRUE(run(link::delete_account(client(), account_pub, device, kCode, kTs)));
  ASSERT_TRUE(run(link::request_delete_account_otp(client(), account, kHandle)));
  ASSERT_TRUE(run(link::request_handle_otp(client(), account, kHandle)));
  const auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto body = nlohmann::json::parse(reqs[0].body);
  // With the signature gone the rest is compared as a whole, so an extra field in the body would
  // fail as surely as a missing one.
  body.erase("sig");
  EXPECT_EQ(body, (nlohmann::json{{"code", kCode}, {"device_id", did}, {"ts", kTs}}));
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body).value("purpose", ""), "delete_account");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body).value("account_id", ""), aid);
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body).value("purpose", ""), "verify");
}

// Covers the two ways an answer can be wrong: a well-formed reply about another account, and an
// error reply whose message has to reach the caller.
TEST_F(LinkService, AUsageAnswerForAnotherAccountIsTheMismatchAndServerErrorsPassThrough) {
  usage_account = std::string(64, 'e');
  auto got = run(link::account_usage(client(), account_pub, device, kTs));
  ASSERT_FALSE(got);
  EXPECT_EQ(account_link::link_error_text(got.error()),
            "server returned account id " + usage_account + ", expected " + aid);

  // The blocking lookup of the session against a server that refuses it.
  RawResponder refusing{[](const RawRequest&) {
    return RawReply{RawResponder::answer(404, R"({"error":{"code":"handle_not_verified","msg":"no such handle"}})",
                                         "Content-Type: application/json\r\n")};
  }};
  *session->link_book().cells.signal_url.lock() = refusing.base_url();
  auto missing = session->account().resolve_user(kHandle);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("no such handle"), std::string::npos) << missing.error().display();
  *session->link_book().cells.signal_url.lock() = responder.base_url();
  // The same session now gets an answer, because the server address is read again for the lookup:
  // changing the cell is enough to move it to another server.
  EXPECT_EQ(session->account().resolve_user(kHandle), std::string("b0b"));
}

}  // namespace
}  // namespace pn
