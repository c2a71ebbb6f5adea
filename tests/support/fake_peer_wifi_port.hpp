#pragma once
// A peer Wi-Fi port for tests: the capabilities and lanes it is given, a
// host that answers the given credentials, a join that reports the link up
// through the sink with the given addresses (or fails), and a record of
// every call. Each operation may be overridden for a misbehaving radio.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_wifi/port.hpp"

namespace pn::test {

class FakePeerWifiPort : public platform::peer_wifi::PeerWifiPort {
 public:
  using Creds = platform::peer_wifi::GroupCredentials;
  using Sink = platform::peer_wifi::PeerWifiSink;

  struct Script {
    PeerWifiCaps caps;
    PeerWifiLanes lanes;
    std::optional<std::string> extra;
    // Host: these credentials, or the error text.
    std::optional<Creds> host_creds;
    std::string host_error = "fake port: hosting refused";
    // Join: Up with these addresses after the call, or the error text.
    std::optional<platform::peer_wifi::ReportUp> join_up;
    std::string join_error = "fake port: joining refused";
    std::optional<std::string> teardown_error;
  };

  FakePeerWifiPort() = default;
  explicit FakePeerWifiPort(Script s) : script_(std::move(s)) {}

  PeerWifiCaps status() override { return locked().caps; }
  PeerWifiLanes lanes() override { return locked().lanes; }
  std::optional<std::string> caps_extra() override { return locked().extra; }

  Result<Creds> host_group(std::uint64_t generation) override {
    std::optional<Creds> creds;
    std::string error;
    {
      std::lock_guard l(m_);
      hosted_.push_back(generation);
      creds = script_.host_creds;
      error = script_.host_error;
    }
    if (!creds) return fail(ErrorKind::Transport, error);
    if (auto s = sink()) s->link_state(generation, platform::peer_wifi::ReportUp{creds->host_ip, std::nullopt});
    return *creds;
  }

  Status join_group(const Creds& creds, std::uint64_t generation) override {
    std::optional<platform::peer_wifi::ReportUp> up;
    std::string error;
    {
      std::lock_guard l(m_);
      joined_.push_back({creds, generation});
      up = script_.join_up;
      error = script_.join_error;
    }
    if (!up) return fail(ErrorKind::Transport, error);
    if (auto s = sink()) s->link_state(generation, *up);
    return {};
  }

  Status teardown(std::uint64_t generation) override {
    std::optional<std::string> error;
    {
      std::lock_guard l(m_);
      torn_down_.push_back(generation);
      error = script_.teardown_error;
    }
    if (error) return fail(ErrorKind::Transport, *error);
    return {};
  }

  void set_sink(std::shared_ptr<Sink> sink) override {
    std::lock_guard l(m_);
    sink_ = std::move(sink);
  }

  std::shared_ptr<Sink> sink() {
    std::lock_guard l(m_);
    return sink_;
  }
  std::vector<std::uint64_t> hosted() {
    std::lock_guard l(m_);
    return hosted_;
  }
  struct Join {
    Creds creds;
    std::uint64_t generation;
  };
  std::vector<Join> joined() {
    std::lock_guard l(m_);
    return joined_;
  }
  std::vector<std::uint64_t> torn_down() {
    std::lock_guard l(m_);
    return torn_down_;
  }
  void set_script(Script s) {
    std::lock_guard l(m_);
    script_ = std::move(s);
  }

 private:
  Script locked() {
    std::lock_guard l(m_);
    return script_;
  }
  std::mutex m_;
  Script script_;
  std::shared_ptr<Sink> sink_;
  std::vector<std::uint64_t> hosted_;
  std::vector<Join> joined_;
  std::vector<std::uint64_t> torn_down_;
};

}  // namespace pn::test
