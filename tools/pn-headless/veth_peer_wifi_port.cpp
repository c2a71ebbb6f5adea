#include "veth_peer_wifi_port.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "domain/crypto/primitives.hpp"
#include "peer_wifi/helpers.hpp"
#include "platform/net_bind/net_bind.hpp"

extern char** environ;

namespace pn::headless {

namespace {

using platform::peer_wifi::GroupCredentials;
using platform::peer_wifi::PeerWifiSink;
using platform::peer_wifi::ReportUp;

constexpr std::uint16_t kControlPort = 53318;
constexpr auto kCommandLimit = std::chrono::seconds(20);
constexpr auto kAddressLimit = std::chrono::seconds(20);

void note(std::string_view line) { fmt::print(stderr, "[pn-headless/peer-wifi] {}\n", line); }

// One `ip` run with its arguments as given (no shell); its exit status, or
// -1 when it could not start or did not end within the limit.
int run_ip(const std::vector<std::string>& argv) {
  std::vector<std::string> full{"ip"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, "ip", nullptr, nullptr, args.data(), environ); rc != 0) {
    note(fmt::format("ip could not start: {}", std::strerror(rc)));
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  int status = 0;
  while (true) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Status run_steps(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps)
    if (run_ip(step) != 0) {
      std::string text;
      for (const auto& a : step) text += " " + a;
      return fail(ErrorKind::Transport, fmt::format("fake peer wi-fi: `ip{}` failed", text));
    }
  return {};
}

std::uint64_t counter(std::string_view name) {
  std::ifstream in(fmt::format("/sys/class/net/{}/statistics/{}", kGroupInterface, name));
  std::uint64_t v = 0;
  in >> v;
  return v;
}

class VethPeerWifiPort final : public platform::peer_wifi::PeerWifiPort {
 public:
  explicit VethPeerWifiPort(std::string peer_namespace) : peer_ns_(std::move(peer_namespace)) {}

  // Hosting and joining keep the station link, so neither asks the user.
  PeerWifiCaps status() override {
    PeerWifiCaps c;
    c.can_host_ap = c.can_join_ap = true;
    c.host_keeps_sta = c.join_keeps_sta = true;
    c.hosts_dhcp = true;
    return c;
  }
  PeerWifiLanes lanes() override { return PeerWifiLanes{LaneReady{}, LaneReady{}, LaneUnavailable{}}; }
  std::optional<std::string> caps_extra() override { return std::nullopt; }

  Result<GroupCredentials> host_group(std::uint64_t generation) override {
    std::unique_lock l(m_);
    remove_pair();
    const std::string ifname(kGroupInterface);
    if (auto made = run_steps({{"link", "add", ifname, "type", "veth", "peer", "name", ifname, "netns", peer_ns_},
                               {"addr", "add", fmt::format("{}/24", kGroupHostIp), "dev", ifname},
                               {"link", "set", ifname, "up"},
                               {"-n", peer_ns_, "addr", "add", fmt::format("{}/24", kGroupJoinerIp), "dev", ifname},
                               {"-n", peer_ns_, "link", "set", ifname, "up"}});
        !made) {
      remove_pair();
      return fail(made.error());
    }
    held_ = Held{generation, true};
    note(fmt::format("hosting group {} on {} at {} for namespace {}", generation, ifname, kGroupHostIp, peer_ns_));
    GroupCredentials creds;
    creds.ssid = fmt::format("PN-{:08x}", static_cast<std::uint32_t>(generation));
    creds.psk = desktop::peer_wifi::passphrase([] {
      std::array<std::uint8_t, 20> b{};
      if (auto r = crypto::random_array<20>()) b = *r;
      return b;
    });
    creds.host_ip = std::string(kGroupHostIp);
    creds.host_port = kControlPort;
    auto sink = sink_;
    l.unlock();
    if (sink) sink->link_state(generation, ReportUp{std::string(kGroupHostIp), std::nullopt});
    return creds;
  }

  Status join_group(const GroupCredentials& creds, std::uint64_t generation) override {
    boost::system::error_code ec;
    const auto mine = boost::asio::ip::make_address(kGroupJoinerIp, ec);
    const auto deadline = std::chrono::steady_clock::now() + kAddressLimit;
    // The host brings this end up; it may still be on its way.
    while (!net_bind::interface_holding(mine)) {
      if (std::chrono::steady_clock::now() >= deadline)
        return fail(ErrorKind::Transport,
                    fmt::format("fake peer wi-fi: no {} on this device within {}s", kGroupJoinerIp,
                                std::chrono::duration_cast<std::chrono::seconds>(kAddressLimit).count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::shared_ptr<PeerWifiSink> sink;
    {
      std::lock_guard l(m_);
      held_ = Held{generation, false};
      sink = sink_;
    }
    note(fmt::format("joined group {} ({}) at {}", generation, creds.host_ip, kGroupJoinerIp));
    if (sink) sink->link_state(generation, ReportUp{std::string(kGroupJoinerIp), creds.host_ip});
    return {};
  }

  Status teardown(std::uint64_t generation) override {
    std::lock_guard l(m_);
    if (!held_ || held_->generation != generation) return {};
    if (held_->hosting) {
      const auto rx = counter("rx_bytes");
      const auto tx = counter("tx_bytes");
      note(fmt::format("tearing down group {}: rx_bytes={} tx_bytes={}", generation, rx, tx));
      remove_pair();
    } else {
      note(fmt::format("left group {}", generation));
    }
    held_.reset();
    return {};
  }

  void set_sink(std::shared_ptr<PeerWifiSink> sink) override {
    std::lock_guard l(m_);
    sink_ = std::move(sink);
  }

 private:
  // Deleting one end takes the other with it; none there is fine.
  void remove_pair() {
    if (net_bind::interface_holding(boost::asio::ip::make_address(std::string(kGroupHostIp))))
      (void)run_ip({"link", "del", std::string(kGroupInterface)});
  }

  struct Held {
    std::uint64_t generation;
    bool hosting;
  };
  const std::string peer_ns_;
  std::mutex m_;
  std::optional<Held> held_;
  std::shared_ptr<PeerWifiSink> sink_;
};

}  // namespace

bool is_namespace_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<platform::peer_wifi::PeerWifiPort> make_veth_peer_wifi_port(std::string peer_namespace) {
  if (!is_namespace_name(peer_namespace)) return nullptr;
  return std::make_shared<VethPeerWifiPort>(std::move(peer_namespace));
}

}  // namespace pn::headless
