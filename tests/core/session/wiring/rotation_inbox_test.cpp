// The rotation inbox on the program's path: a session whose field sync finds
// a sibling's committed rotation of this account on the account server hands
// it to the seed-epoch exchange, which installs it on its heal thread as a
// sibling's delivery; a record that fails a check changes nothing.
#include "session/wiring/rotation_inbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "domain/crypto/cert_body.hpp"
#include "domain/record/record.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/rotation.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account/account_verbs.hpp"
#include "session/account/rotation_claims.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/raw_responder.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;

constexpr std::string_view kFound = "a rotation of this account was found on the account server; installing it";

class RotationInbox : public ::testing::Test {
 protected:
  void SetUp() override {
    f.make_account();
    session = f.open();
    ASSERT_TRUE(session);
    *session->link_book().cells.signal_url.lock() = responder.base_url();
  }

  // A rotation by the sibling that removes a third device and keeps the
  // sibling and, with `keep_me`, this device.
  control::AccountRotateWire rotation(bool keep_me) {
    const auto mine = session->identity().value();
    const auto body = CertBody::from_cbor(session->identity_manager().self_cert()->body).value();
    const auto sib_body = CertBody::from_cbor(sibling.identity->self_cert()->body).value();
    std::vector<rotation::KeptDevice> kept{{sibling.device_id(), sib_body, sibling.x25519_pub()}};
    if (keep_me) kept.push_back({mine.device_id, body, mine.x25519.public_key});
    auto record = rotation::build_record(sibling.keystore->account_identity().value(), next, kept, gone.device_id(),
                                         {1, 1, f.clock->unix_now_ms(), sibling.device_id()});
    EXPECT_TRUE(record) << record.error().display();
    return *record;
  }

  // The server holds the sibling's committed claim with `record`.
  void serve_claim(const control::AccountRotateWire& record) {
    nlohmann::json value;
    value["state"] = "committed";
    value["record"] = nlohmann::json::parse(record::write(record));
    nlohmann::json field;
    field["field"] = std::string(account::kClaimPrefix) + sibling.device_id();
    field["value"] = value;
    // A newer revision each time, so a pass takes it over the one it holds.
    ++revision;
    field["revision"] = revision;
    field["updated_at"] = revision;
    field["writer"] = sibling.device_id();
    std::lock_guard lock(mutex);
    fields_body = nlohmann::json{{"fields", nlohmann::json::array({field})}}.dump();
  }

  crypto::PublicKey32 account_key() { return session->identity()->account.public_key; }

  test::SessionFixture f;
  std::shared_ptr<CoreSession> session;
  test::Device sibling = [this] {
    auto d = test::Device::open(f.dir / "sibling", f.dir / "sibling-config", f.clock);
    d.join(test::seed_of(0x42).span(), "sibling");
    return d;
  }();
  test::Device gone = [this] {
    auto d = test::Device::open(f.dir / "gone", f.dir / "gone-config", f.clock);
    d.join(test::seed_of(0x42).span(), "gone");
    return d;
  }();
  const crypto::Ed25519KeyPair next = crypto::generate_ed25519_keypair();
  int revision = 0;
  std::mutex mutex;
  std::string fields_body = R"({"fields":[]})";
  RawResponder responder{[this](const RawRequest& r) {
    std::lock_guard lock(mutex);
    if (r.request_line().starts_with("GET ")) return RawReply{RawResponder::answer(200, fields_body)};
    if (r.request_line().starts_with("PUT ")) return RawReply{RawResponder::answer(200, R"({"stored":1})")};
    return RawReply{RawResponder::answer(204, "")};
  }};
};

TEST_F(RotationInbox, ARotationFoundOnTheServerIsInstalledAsASiblingsDeliveryIs) {
  test::LogCapture logs;
  serve_claim(rotation(true));
  ASSERT_TRUE(session->account().sync_fields());
  EXPECT_EQ(logs.with_message(kFound).size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return account_key() == next.public_key; }))
      << "the heal thread installed the found rotation";
  // Found again at the next pass, it is not newer than what is installed.
  logs.clear();
  ASSERT_TRUE(session->account().sync_fields());
  EXPECT_TRUE(logs.with_message(kFound).empty());
  EXPECT_EQ(account_key(), next.public_key);
}

TEST_F(RotationInbox, ARotationThatFailsACheckChangesNothing) {
  const auto before = account_key();
  struct Case {
    const char* name;
    bool keep_me;
    bool tamper;
    bool handed_on;  // it passes the field sync's own checks and reaches the exchange
  };
  const Case cases[] = {
      {"its signature no longer covers the record", true, true, false},
      {"signed, but this device is not among the kept", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    auto record = rotation(c.keep_me);
    if (c.tamper) record.removed_device_id = sibling.device_id();
    serve_claim(record);
    ASSERT_TRUE(session->account().sync_fields());
    EXPECT_EQ(logs.with_message(kFound).size(), c.handed_on ? 1u : 0u);
    if (c.handed_on) {
      const auto refused = [&] {
        for (const auto& e : logs.events())
          if (e.message.starts_with("seed heal failed")) return true;
        return false;
      };
      EXPECT_TRUE(test::eventually(refused)) << "the exchange's install refused it";
    }
    EXPECT_EQ(account_key(), before);
  }
}

}  // namespace
}  // namespace pn
