#pragma once
// Network binding of LAN dials: whether a dial makes its own socket through
// the platform's binder or uses the ordinary connect. The platform registers
// a binder in the process-wide slot; none is registered on Linux today.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pn::net_bind {

class NetBinder {
 public:
  virtual ~NetBinder() = default;
  // Whether LAN dials are to make bound sockets of their own.
  virtual bool binds_sockets() const = 0;
};

// The slot behind "network binder registry lock"; nullptr clears it.
void set_binder(std::shared_ptr<NetBinder> binder);
std::shared_ptr<NetBinder> registered_binder();

enum class ConnectMode { Plain, Bound };

// Plain without a binder or when it declines; Bound when it asks.
ConnectMode binder_connect_mode();

// Creates a non-blocking socket of the address's family into `socket` and
// connects it to `addr`, once (the dialler resolves names first). On failure
// the socket is closed; dropping the operation before it ends closes it too.
boost::asio::awaitable<boost::system::error_code> bound_connect(boost::asio::ip::tcp::socket& socket,
                                                                boost::asio::ip::tcp::endpoint addr);

}  // namespace pn::net_bind
