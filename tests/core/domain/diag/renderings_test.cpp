#include "domain/diag/renderings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/storage/local_lister.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

namespace fs = std::filesystem;

TEST(Renderings, PeerWifiRecords) {
  PeerWifiCaps caps;
  caps.can_host_ap = caps.can_join_ap = caps.hosts_dhcp = true;
  EXPECT_EQ(render(caps),
            "PeerWifiCaps { can_host_ap: true, can_join_ap: true, join_needs_prompt: false, host_keeps_sta: false, "
            "join_keeps_sta: false, awdl: false, hosts_dhcp: true, can_join_static_addressing: false, native_group: "
            "false }");
  const PeerWifiLanes lanes{LaneReady{}, LaneDisabled{LaneDisabledReason::RadioOff, LaneAssist::Auto},
                            LaneUnavailable{}};
  EXPECT_EQ(render(lanes),
            "PeerWifiLanes { host_ap: Ready, join_ap: Disabled { reason: RadioOff, enable: Auto }, awdl: Unavailable }");
  EXPECT_EQ(render(LaneState{LaneDisabled{LaneDisabledReason::PermissionMissing, LaneAssist::DeepLink}}),
            "Disabled { reason: PermissionMissing, enable: DeepLink }");
  EXPECT_EQ(render(LaneState{LaneDisabled{LaneDisabledReason::RadioOff, LaneAssist::SystemPrompt}}),
            "Disabled { reason: RadioOff, enable: SystemPrompt }");
  EXPECT_EQ(render(LaneState{LaneDisabled{LaneDisabledReason::RadioOff, LaneAssist::Unassisted}}),
            "Disabled { reason: RadioOff, enable: Unassisted }");
}

TEST(Renderings, PeerTransferRoleAndPhase) {
  enum class Role { Sender, Receiver };
  enum class State { Negotiating, DecidingPath, AwaitingConsent, Active };
  EXPECT_EQ(snapshot_role_text(Role::Sender), "Sender");
  EXPECT_EQ(snapshot_role_text(Role::Receiver), "Receiver");
  EXPECT_EQ(snapshot_phase_text(State::Negotiating), "Negotiating");
  EXPECT_EQ(snapshot_phase_text(State::DecidingPath), "DecidingPath");
  EXPECT_EQ(snapshot_phase_text(State::AwaitingConsent), "AwaitingConsent");
  EXPECT_EQ(snapshot_phase_text(State::Active), "Active");
}

TEST(Renderings, DirectoryTotalCountsDownToTheBudget) {
  test::TempDir dir;
  std::ofstream(dir / "a", std::ios::binary) << std::string(10, 'a');
  fs::create_directories(dir / "d1" / "d2" / "d3");
  std::ofstream(dir / "d1" / "b", std::ios::binary) << std::string(100, 'b');
  std::ofstream(dir / "d1" / "d2" / "c", std::ios::binary) << std::string(1000, 'c');
  std::ofstream(dir / "d1" / "d2" / "d3" / "e", std::ios::binary) << std::string(10000, 'e');
  fs::create_symlink(dir / "d1", dir / "d1" / "d2" / "loop");
  platform::LocalStorageLister storage;
  EXPECT_EQ(directory_total(storage, dir.path(), 0), 0u);
  EXPECT_EQ(directory_total(storage, dir.path(), 1), 10u);
  EXPECT_EQ(directory_total(storage, dir.path(), 2), 110u);
  EXPECT_EQ(directory_total(storage, dir.path(), 3), 1110u);
  EXPECT_EQ(directory_total(storage, dir.path(), kClipboardSweepDepth), 11110u);
  EXPECT_EQ(directory_total(storage, dir / "missing", 5), 0u);
  fs::create_directory(dir / "empty");
  EXPECT_EQ(directory_total(storage, dir / "empty", 5), 0u);
}

}  // namespace
}  // namespace pn
