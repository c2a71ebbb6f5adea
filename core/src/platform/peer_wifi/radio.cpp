#include "platform/peer_wifi/radio.hpp"

#include <fcntl.h>
#include <linux/rfkill.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/peer_wifi/registry.hpp"
#include "platform/posix/unique_fd.hpp"

namespace pn::platform::peer_wifi {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

struct Switch {
  std::uint32_t index = 0;
  bool soft = false;
  bool hard = false;
};

std::expected<void, std::string> unblock_through_dev(std::uint32_t index) {
  const platform::posix::UniqueFd fd(::open("/dev/rfkill", O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  rfkill_event ev{};
  ev.idx = index;
  ev.type = RFKILL_TYPE_WLAN;
  ev.op = RFKILL_OP_CHANGE;
  ev.soft = 0;
  const ssize_t n = ::write(fd.get(), &ev, sizeof ev);
  const int err = errno;
  if (n < 0) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

}  // namespace

RadioSystem system_radios() { return RadioSystem{"/sys", unblock_through_dev}; }

Status enable_wifi_radio(const RadioSystem& radios) {
  std::vector<Switch> wlan;
  const fs::path rfkill = radios.sysfs / "class" / "rfkill";
  std::error_code ec;
  if (fs::exists(rfkill, ec)) {
    fs::directory_iterator it(rfkill, ec);
    if (ec) return fail(ErrorKind::InvalidArgument, fmt::format("the radios could not be enumerated: {}", ec.message()));
    for (const auto& entry : it) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with("rfkill") || first_line(entry.path() / "type") != "wlan") continue;
      Switch s;
      try {
        s.index = static_cast<std::uint32_t>(std::stoul(first_line(entry.path() / "index").value_or(name.substr(6))));
      } catch (const std::exception&) {
        continue;
      }
      s.soft = first_line(entry.path() / "soft") == "1";
      s.hard = first_line(entry.path() / "hard") == "1";
      wlan.push_back(s);
    }
  }
  std::optional<std::string> refused;
  bool on = false;
  for (const auto& s : wlan) {
    if (!s.soft && !s.hard) {
      on = true;
      break;
    }
    if (s.hard) {
      if (!refused) refused = "the radio's hardware switch is off";
      continue;
    }
    auto lifted = radios.unblock ? radios.unblock(s.index) : std::expected<void, std::string>(std::unexpected("no switch"));
    if (lifted) {
      on = true;
      break;
    }
    if (!refused) refused = lifted.error();
  }
  if (!on && wlan.empty()) {
    // A Wi-Fi interface without an rfkill switch is on as far as anyone can tell.
    fs::directory_iterator it(radios.sysfs / "class" / "net", ec);
    if (!ec)
      for (const auto& entry : it)
        if (fs::exists(entry.path() / "wireless", ec) || fs::exists(entry.path() / "phy80211", ec)) on = true;
  }
  if (!on) {
    if (refused) return fail(ErrorKind::InvalidArgument, fmt::format("the Wi-Fi radio would not switch on: {}", *refused));
    return fail(ErrorKind::InvalidArgument, "this PC has no Wi-Fi radio");
  }
  (void)refresh_lane_availability();
  return {};
}

}  // namespace pn::platform::peer_wifi
