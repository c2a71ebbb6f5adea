// The offer start of a real session refuses, before it binds anything, an
// account the credential envelope cannot carry: more devices or more
// profile fields than the envelope holds.
#include "session/enroll/enroll_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "domain/crypto/kex.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account_server/account_server.hpp"
#include "services/enroll/envelope.hpp"
#include "support/identity_fixtures.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

// Stands in for the listener that start_offer takes. Its handlers do nothing because both cases
// end in a returned error, which the test reads from the result and not from an event.
class Silent final : public EnrollmentListener {
 public:
  void on_sas_ready(std::string, std::vector<std::string>) override {}
  void on_enrollment_completed(std::string, std::vector<std::uint8_t>) override {}
  void on_enrollment_failed(std::string, PnError) override {}
  void on_enrollment_aborted(std::string, std::string) override {}
  void on_enrollment_invite(std::string, std::string, std::string, std::string) override {}
};

// A link file with `count` profile fields: a file can hold more than a
// merge ever keeps.
std::string link_with_fields(std::size_t count) {
  std::string fields;
  // The index makes each name distinct, so no two entries collapse into one when parsed. The comma
  // goes before every entry but the first: a count of 2 gives device.d0.os, a comma, then
  // device.d1.os.
  for (std::size_t i = 0; i < count; ++i)
    fields += fmt::format("{}\"device.d{}.os\":{{\"value\":\"linux\",\"rev\":1}}", i ? "," : "", i);
  return R"({"registered":false,"account_id":"","roster_version":0,"handles":[],"username":"","avatar":"",)"
         R"("profile":{"fields":{)" +
         fields + R"(},"dirty":[]},"revoked_device_ids":[],"revoked":false})";
}

TEST(EnrollOfferStart, AnAccountTheEnvelopeCannotCarryIsRefusedBeforeTheBind) {
  struct Case {
    const char* what;
    std::size_t siblings;
    std::size_t profile_fields;
    std::string message;
  };
  // Each case crosses one limit. The roster case adds kMaxRoster siblings to the account's own
  // device, 256 + 1 = 257. The profile message keeps a {} because its count is read from the
  // opened session.
  const std::vector<Case> cases{
      {"roster", enroll::kMaxRoster, 0, "this account has 257 devices; an enrollment carries at most 256"},
      {"profile", 0, enroll::kMaxProfile + 1,
       "this account has {} profile fields; an enrollment carries at most 1032"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::SessionFixture f;
    f.make_account();
    if (c.profile_fields) f.write_file("server_link.json", link_with_fields(c.profile_fields));
    auto session = f.open();
    ASSERT_TRUE(session);
    const std::size_t fields = session->account_server_service().status().profile.fields.size();
    // Checks the setup both ways: the large file was really loaded past the limit, and the roster
    // case has no excess of fields that could cause the refusal instead.
    ASSERT_EQ(fields > enroll::kMaxProfile, c.profile_fields > 0) << fields;
    auto roster = session->roster_service().store();
    ASSERT_TRUE(roster);
    const auto seed = test::seed_of(0x42);
    for (std::size_t i = 0; i < c.siblings; ++i) {
      // A new key pair per pass gives each certificate its own device; the size check after the
      // loop fails if two shared a roster entry.
      auto cert = test::make_cert(seed.span(), crypto::generate_ed25519_keypair().public_key, "sibling");
      ASSERT_TRUE((*roster)->add_cert(cert.body, cert.sig, 1, 1'000));
    }
    ASSERT_EQ((*roster)->list_devices().size(), c.siblings + 1);

    auto started = session->enroll().start_offer(boost::asio::ip::address_v4::loopback(), std::make_shared<Silent>());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(started.error().message(), c.profile_fields ? fmt::format(fmt::runtime(c.message), fields) : c.message);
    // The refusal must leave no offer behind, so asking for the live one has to fail as well.
    auto live = session->enroll().live_offer();
    ASSERT_FALSE(live);
    EXPECT_TRUE(live.error().message().ends_with("no active enrollment offer")) << live.error().display();
  }
}

}  // namespace
}  // namespace pn
