#pragma once
// The platform's peer Wi-Fi radio as the core reaches it: seven operations,
// in this order. Hosting, joining and tearing down block (a platform may
// take seconds); the core calls them where its runtime allows blocking and
// never under one of its locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "domain/diag/renderings.hpp"
#include "domain/pn_error.hpp"
#include "platform/peer_wifi/group.hpp"

namespace pn::platform::peer_wifi {

class PeerWifiPort {
 public:
  virtual ~PeerWifiPort() = default;
  // The nine capability flags.
  virtual PeerWifiCaps status() = 0;
  virtual PeerWifiLanes lanes() = 0;
  // A platform record the path exchange passes along unread; nothing on most.
  virtual std::optional<std::string> caps_extra() = 0;
  // Brings a group up for the attempt; its credentials for the joiner.
  virtual Result<GroupCredentials> host_group(std::uint64_t generation) = 0;
  // Associates with the group of `creds`; the addresses come later as an Up report.
  virtual Status join_group(const GroupCredentials& creds, std::uint64_t generation) = 0;
  // Tears down the attempt's group, if this port still holds it.
  virtual Status teardown(std::uint64_t generation) = 0;
  // Where the link reports go; replaces the one held before.
  virtual void set_sink(std::shared_ptr<PeerWifiSink> sink) = 0;
};

}  // namespace pn::platform::peer_wifi
