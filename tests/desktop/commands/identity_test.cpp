/*
 * Checks the identity commands by calling them through the dispatcher of a harness whose state
 * already holds an open session. The expected values are read from that same session's keystore,
 * identity and roster, so the tests compare two routes to one source. One test has no account, one
 * has an account that later gains a second device, and the last tests the choice of the machine's
 * name as a plain function without a session.
 */
#include <gtest/gtest.h>

#include "commands/identity.hpp"
#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "support/harness.hpp"
#include "support/identity_fixtures.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::desktop_error;
using test::Harness;

struct OpenCore {
  // The account has to exist before the session opens, because the session reads its identity at
  // that moment. The session is then placed in the harness's state, where the commands look for
  // it.
  OpenCore(bool with_account) {
    if (with_account) fixture.make_account();
    *h.state().session.lock() = fixture.open();
  }
  std::shared_ptr<CoreSession> core() { return fixture.session; }
  // Declared before the harness, so it is destroyed after it and the session's data outlives the
  // state that refers to it.
  pn::test::SessionFixture fixture;
  Harness h;
};

// The refusal shared by the commands that need an account, errorCode included; a command that
// words its own refusal compares unequal to it.
const Json kNoAccount = [] {
  return desktop_error("NoAccount", "no account provisioned on this device", "E-1C01");
}();

TEST(IdentityCommands, AnOpenCoreWithoutAnAccountKnowsOnlyItsNearbyIdentity) {
  OpenCore c(false);
  auto& h = c.h;
  // The device's key belongs to the keystore and not to the account, so this is answered even
  // before an account exists.
  EXPECT_EQ(h.call("get_device_id").value, Json(*c.core()->keystore().device_id_hex()));
  EXPECT_EQ(h.call("get_init_state").value, Json("NotInitialized"));
  EXPECT_EQ(h.call("has_account").value, Json(false));
  EXPECT_EQ(h.call("can_enroll").value, Json(false));
  EXPECT_EQ(h.call("get_self_cert").value, kNoAccount);
  EXPECT_EQ(h.call("get_account_id").value, kNoAccount);
  EXPECT_EQ(h.call("list_devices").value, kNoAccount);
  EXPECT_EQ(h.call("tls_cert_fingerprint").value, kNoAccount);
  // Raised by the command itself: its own text and no errorCode.
  EXPECT_EQ(h.call("keystore_backend").value, desktop_error("NoAccount", "no account"));
  EXPECT_EQ(h.call("core_version").value, Json("0.6.1"));

  // The reply is a JSON string whose content is JSON again, hence the second parse of the text
  // below.
  const Reply snap = h.call("debug_snapshot");
  ASSERT_TRUE(snap.ok);
  const std::string text = snap.value.get<std::string>();
  // The session's snapshot as one compact JSON text.
  ASSERT_TRUE(nlohmann::json::accept(text)) << text;
  EXPECT_TRUE(nlohmann::json::parse(text).is_object());
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(IdentityCommands, WithAnAccountEveryCommandAnswersFromTheIdentity) {
  OpenCore c(true);
  auto& h = c.h;
  auto& id = c.core()->identity_manager();
  EXPECT_EQ(h.call("get_init_state").value, Json("Ready"));
  EXPECT_EQ(h.call("has_account").value, Json(true));
  EXPECT_EQ(h.call("can_enroll").value, Json(true));
  EXPECT_EQ(h.call("get_account_id").value, Json(*id.account_id()));
  EXPECT_EQ(h.call("get_device_id").value, Json(*id.device_id()));
  EXPECT_EQ(h.call("keystore_backend").value, Json("DesktopOsKeyring"));
  // The fingerprint is the SHA-256 of the certificate's DER bytes in hex, recomputed here from the
  // keystore's own copy.
  const auto der = c.core()->keystore().material()->tls_cert_der;
  EXPECT_EQ(h.call("tls_cert_fingerprint").value, Json(encoding::to_hex(crypto::sha256(der))));

  // This device as one object, never a list.
  const Reply self = h.call("get_self_cert");
  ASSERT_TRUE(self.ok) << self.value;
  const auto body = CertBody::from_cbor(id.self_cert()->body).value();
  // The comparison below is on dumped text, so the order of the fields counts as well as their
  // values. Json keeps the order of insertion: new fields belong here at the place where the
  // command writes them.
  Json expected = Json::object();
  expected["v"] = body.v;
  expected["deviceKey"] = encoding::to_hex(body.did);
  expected["deviceId"] = *id.device_id();
  expected["accountKey"] = encoding::to_hex(body.aid);
  expected["name"] = body.name;
  expected["deviceType"] = body.type;
  expected["enrolledAt"] = body.enrolled;
  expected["isSelf"] = true;
  expected["last_active_at"] = 0;
  expected["last_active_at_rev"] = 0;
  expected["last_active_at_writer"] = "";
  expected["avatar"] = nullptr;
  expected["deviceTypeHint"] = nullptr;
  expected["os"] = nullptr;
  EXPECT_EQ(self.value.dump(), expected.dump());

  // The device list: the roster's rows, none of them marked as this device,
  // each with the system its device published among the synced fields.
  Json roster_self = expected;
  // Assigning to a field that exists keeps its position, so the copy still dumps in the same
  // order.
  roster_self["isSelf"] = false;
  roster_self["os"] = "linux";
  const Reply alone = h.call("list_devices");
  ASSERT_TRUE(alone.ok) << alone.value;
  EXPECT_EQ(alone.value.dump(), Json::array({roster_self}).dump());

  // A second device of the account: this device still comes first.
  auto roster = c.core()->roster_service().store();
  ASSERT_TRUE(roster);
  const auto other = crypto::generate_ed25519_keypair();
  const auto cert = pn::test::make_cert(pn::test::seed_of(0x42).span(), other.public_key, "phone", 2'000);
  // value_or(false) makes an error and a certificate that was not added fail alike.
  ASSERT_TRUE((*roster)->add_cert(cert.body, cert.sig, 1, 2'000).value_or(false));
  const Reply two = h.call("list_devices");
  ASSERT_TRUE(two.ok) << two.value;
  ASSERT_EQ(two.value.size(), 2u);
  // The first row must be the same text as before, so adding a device changes neither the order
  // nor the fields of this one.
  EXPECT_EQ(two.value[0].dump(), roster_self.dump());
  EXPECT_EQ(two.value[1]["name"], "phone");
  EXPECT_EQ(two.value[1]["isSelf"], false);
  EXPECT_EQ(two.value[1]["deviceKey"], encoding::to_hex(other.public_key));
}

// The sources are tried in order: COMPUTERNAME, HOSTNAME, the system's host name, then the fixed
// "Desktop". Each is trimmed and passed over if nothing usable is left. In the third case "\xff"
// is not valid UTF-8 and "\n" trims to nothing, so " box " from the host gives "box". The second
// shows that the wide space U+3000 is trimmed too.
TEST(IdentityCommands, TheMachinesNameComesFromTheFirstUsableSource) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> host;
    std::string expected;
  } cases[] = {
      {{{"COMPUTERNAME", "  Studio PC \t"}, {"HOSTNAME", "other"}}, "kernel", "Studio PC"},
      {{{"COMPUTERNAME", " \u3000 "}, {"HOSTNAME", "laptop"}}, "kernel", "laptop"},
      {{{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "\n"}}, " box ", "box"},
      {{}, std::nullopt, "Desktop"},
      {{{"HOSTNAME", ""}}, "", "Desktop"},
  };
  for (const auto& c : cases) {
    // Tells an unset variable from one that is set, as the real environment does.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(commands::os_device_name(env, [&] { return c.host; }), c.expected);
  }
}

}  // namespace
}  // namespace pn::desktop
