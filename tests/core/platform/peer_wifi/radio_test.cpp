/*
 * Checks how a Wi-Fi radio is found and switched on, using a temporary folder laid out like sysfs
 * and a callback in place of the real unblock. Each row builds its own tree, makes one call, then
 * compares the message and the list of switches that were unblocked.
 */
#include "platform/peer_wifi/radio.hpp"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pn::platform::peer_wifi {
namespace {

namespace fs = std::filesystem;

struct FakeSwitch {
  std::string type;
  int soft = 0;
  int hard = 0;
};

// Creates missing parent folders and ends the text with a newline, as sysfs attributes do, so the
// reader has to cope with it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// A sysfs tree with these rfkill switches (and, when asked, a wireless interface).
struct FakeSys {
  pn::test::TempDir dir;
  std::vector<std::uint32_t> unblocked;
  std::string refuse;  // non-empty: the unblock fails with this text

  // A switch's index is its position in the list, so the expected unblocked numbers are positions
  // too. The lo entry has no wireless folder and must not count as a radio.
  FakeSys(const std::vector<FakeSwitch>& switches, bool wireless_iface = false) {
    fs::create_directories(dir / "class" / "net" / "lo");
    for (std::size_t i = 0; i < switches.size(); ++i) {
      const auto base = dir / "class" / "rfkill" / ("rfkill" + std::to_string(i));
      write(base / "type", switches[i].type);
      write(base / "index", std::to_string(i));
      write(base / "soft", std::to_string(switches[i].soft));
      write(base / "hard", std::to_string(switches[i].hard));
    }
    if (wireless_iface) fs::create_directories(dir / "class" / "net" / "wlp2s0" / "wireless");
  }
  RadioSystem radios() {
    // The callback captures this object, so the returned RadioSystem must not outlive it.
    return RadioSystem{dir.path(), [this](std::uint32_t i) -> std::expected<void, std::string> {
                         // A refusal returns before the index is recorded, which is why the
                         // refused row expects an empty list.
                         if (!refuse.empty()) return std::unexpected(refuse);
                         unblocked.push_back(i);
                         return {};
                       }};
  }
};

std::string outcome(const Status& s) { return s ? "ok" : s.error().message(); }

TEST(WifiRadio, FindsOrSwitchesOnTheFirstWifiRadio) {
  struct Row {
    const char* what;
    std::vector<FakeSwitch> switches;
    bool iface;
    std::string refuse;
    std::string want;
    std::vector<std::uint32_t> unblocked;
  };
  // In "the first that can", switch 0 is hard blocked and passed over, while switch 1 is only soft
  // blocked, giving {1}. In "on already" the blocked Bluetooth switch is left alone.
  const Row rows[] = {
      {"nothing at all", {}, false, "", "this PC has no Wi-Fi radio", {}},
      {"only Bluetooth", {{"bluetooth", 0, 0}}, false, "", "this PC has no Wi-Fi radio", {}},
      {"on already", {{"bluetooth", 1, 0}, {"wlan", 0, 0}}, false, "", "ok", {}},
      {"soft blocked", {{"wlan", 1, 0}}, false, "", "ok", {0}},
      {"the first that can", {{"wlan", 1, 1}, {"wlan", 1, 0}}, false, "", "ok", {1}},
      {"hardware switch off", {{"wlan", 1, 1}}, false, "",
       "the Wi-Fi radio would not switch on: the radio's hardware switch is off", {}},
      {"unblock refused", {{"wlan", 1, 0}}, false, "Operation not permitted",
       "the Wi-Fi radio would not switch on: Operation not permitted", {}},
      {"an interface without a switch", {}, true, "", "ok", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeSys sys(row.switches, row.iface);
    sys.refuse = row.refuse;
    auto got = enable_wifi_radio(sys.radios());
    EXPECT_EQ(outcome(got), row.want);
    if (!got) {
      // No radio, a hardware switch and a refused unblock share one error kind, so only the
      // message tells them apart.
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument);
    }
    EXPECT_EQ(sys.unblocked, row.unblocked);
  }
}

}  // namespace
}  // namespace pn::platform::peer_wifi
