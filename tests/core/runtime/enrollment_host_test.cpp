/*
 * Checks that a host built over a device's identity manager and a roster cache hands out those
 * same objects, and that its answers follow the account. Identity and roster both fail with
 * NoAccount until the device joins. After that the roster lands in the shared cache, and a second
 * call returns the same one.
 */
#include "runtime/core_session/enrollment_host.hpp"

#include <gtest/gtest.h>

#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::enrollment {
namespace {

// The core session's part of the host is not built here: those slots refuse.
class TestHost final : public IdentityEnrollmentHost {
 public:
  using IdentityEnrollmentHost::IdentityEnrollmentHost;
  std::shared_ptr<const ServerLinkStatus> server_link_status() override { return nullptr; }
  // These return references, so they have no way to report a refusal: a call ends the process.
  SafeRuntime& runtime() override { std::abort(); }
  NearbyState& nearby_state() override { std::abort(); }
  LanControlNet& lan_control_net() override { std::abort(); }
  Result<std::shared_ptr<DiscoverySocket>> open_discovery_socket(std::uint16_t) override {
    return fail(ErrorKind::Internal, "no discovery in this test");
  }
  Status apply_link_change(const LinkChange&) override { return fail(ErrorKind::Internal, "no link in this test"); }
};

TEST(EnrollmentHost, IdentitySlotsForwardToTheSessionsParts) {
  test::TempDir dir;
  auto device = test::Device::open(dir / "data", dir / "config");
  RosterCache cache{"roster lock"};
  TestHost host(device.identity, cache);
  EnrollmentHost& h = host;

  EXPECT_EQ(&h.keystore(), device.keystore.get());
  EXPECT_EQ(&h.roster_cache(), &cache);
  EXPECT_EQ(h.identity_manager(), device.identity);
  // Before the account exists: no identity, no roster, nothing cached.
  EXPECT_EQ(h.identity().error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(h.roster().error().kind(), ErrorKind::NoAccount);
  // A failed roster call must leave the cache empty, or a later caller would take its leftover for
  // a roster.
  EXPECT_EQ(*cache.lock(), nullptr);

  // The host was built before the join and sees the account without being rebuilt.
  device.join(test::seed_of(4).span());
  auto id = h.identity();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->device_id, device.device_id());
  auto roster = h.roster().value();
  EXPECT_EQ(*cache.lock(), roster);
  EXPECT_EQ(h.roster().value(), roster);  // the cached one
  EXPECT_EQ(roster->own_device_id(), device.device_id());
}

}  // namespace
}  // namespace pn::enrollment
