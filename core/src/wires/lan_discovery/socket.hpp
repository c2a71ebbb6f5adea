#pragma once
// The LAN discovery endpoint: UDP on one port joined to 224.0.0.167.
//
// Several readers of the same port live in one process (the account advert
// receiver now, the nearby receive loop later). A unicast datagram reaches
// only one of several sockets bound with SO_REUSEADDR, so each port has one
// receive socket (`PortDemux`, one reading thread) that hands every datagram
// to every reader's own queue; a reader that wants another format drops what
// it cannot parse. Each `DiscoverySocket` is one such reader plus its own
// unicast send socket bound to the LAN interface.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"

namespace pn::lan_discovery {

inline constexpr std::uint16_t kDiscoveryPort = 53317;
inline constexpr std::string_view kMulticastGroup = "224.0.0.167";
inline constexpr std::string_view kRecreating = "discovery socket is being re-created";
// Datagrams a reader keeps while it is not reading; the oldest go first.
inline constexpr std::size_t kReaderQueueCap = 256;

struct Datagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint from;
};

// Where the device's LAN interface is; asked at every (re)creation.
class LocalAddrSource {
 public:
  virtual ~LocalAddrSource() = default;
  virtual std::optional<boost::asio::ip::address_v4> lan_ipv4() = 0;
};

// What the discovery loops send and receive through.
class DiscoveryTransport {
 public:
  virtual ~DiscoveryTransport() = default;
  virtual Status send_multicast(std::span<const std::uint8_t> bytes) = 0;
  // To the address at the endpoint's own port.
  virtual Status send_unicast(std::span<const std::uint8_t> bytes, const boost::asio::ip::address& to) = 0;
  // One datagram, none when the time passed (on the endpoint's clock), or
  // the socket's error.
  virtual boost::asio::awaitable<Result<std::optional<Datagram>>> recv_timeout(std::chrono::milliseconds timeout) = 0;
  virtual Status recreate() = 0;
};

class PortDemux;

class DiscoverySocket final : public DiscoveryTransport {
 public:
  // The port's shared receive socket (created on first use) and this
  // reader's queue and send socket. With `keep_on_refused_join` a refused
  // group join keeps the socket for unicast; otherwise it fails the open.
  static Result<std::shared_ptr<DiscoverySocket>> open(std::uint16_t port, std::shared_ptr<LocalAddrSource> addrs,
                                                       std::shared_ptr<Clock> clock, bool keep_on_refused_join);
  ~DiscoverySocket() override;

  Status send_multicast(std::span<const std::uint8_t> bytes) override;
  Status send_unicast(std::span<const std::uint8_t> bytes, const boost::asio::ip::address& to) override;
  boost::asio::awaitable<Result<std::optional<Datagram>>> recv_timeout(std::chrono::milliseconds timeout) override;
  Status recreate() override;

  std::uint16_t port() const { return port_; }
  // Whether the port's socket holds the group membership.
  bool joined() const;
  struct Impl;

 private:
  DiscoverySocket() = default;
  std::uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pn::lan_discovery
