#pragma once
// A stand-in awdl link for black-box tests, where no peer-to-peer radio
// exists: the two devices' link is a Unix seqpacket socket (message
// boundaries kept, as a platform peer stream keeps them) in a directory both
// namespaces see, named by the attempt's two adoption tokens; the device with
// the smaller token listens, the other connects. Once connected the socket is
// registered as the process's platform stream, which is the bridge's link-up.
// A stand-in peer Wi-Fi port goes with it: awdl ready, no hosted or joined
// groups. pn-headless builds both only when PN_HEADLESS_AWDL_DIR names the
// directory.

#include <memory>
#include <string>

#include "platform/awdl/byte_bridge.hpp"
#include "platform/peer_wifi/port.hpp"

namespace pn::headless {

std::shared_ptr<platform::awdl::AwdlLink> make_socket_awdl_link(std::string directory);
std::shared_ptr<platform::peer_wifi::PeerWifiPort> make_awdl_peer_wifi_port();

}  // namespace pn::headless
