#pragma once
// The receiver start_receiver started with an account identity, as the
// desktop keeps it: the control listener's address, the stop flag the
// accept loop reads, and a reference to the LAN data-plane server.

#include <atomic>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace pn::desktop {

class RunningReceiver {
 public:
  boost::asio::ip::tcp::endpoint control_addr;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<void> server;
};

}  // namespace pn::desktop
