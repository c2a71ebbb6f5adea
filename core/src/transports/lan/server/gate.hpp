#pragma once
// The data plane's connection slots. Connections past the cap are not simply
// refused: a slot whose connection has stalled (sat in its TLS handshake or a
// request head longer than the shed delay, or sent its body slower than a
// floor) is closed to make room, so slow or silent connections cannot keep
// real senders out. Each host holds at most its share of the slots: the
// addresses of a peer with a live session count together as that peer, any
// other address with the rest of its /24 (its /64). A peer's newcomer at the
// cap takes a stranger's slot that is not serving a request before it is
// ever refused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "platform/clock/clock.hpp"

namespace pn::transports::lan {

// The host an address counts with when sources share room: its /24 (IPv6:
// its /64), "net:<prefix>"; a v4-mapped address as its IPv4 one. Aliases
// of one machine cost it nothing, so a share is counted by this, not by
// address.
std::string host_group(const boost::asio::ip::address& source);

struct GateLimits {
  std::size_t cap = 32;
  std::size_t per_source = 8;
  // How long a connection may wait in its handshake or a head, or lag behind
  // the body floor, before a newcomer at the cap may take its slot.
  std::chrono::milliseconds shed_after{3000};
  // Count a host's /24 (IPv6: /64) together rather than each address.
  bool group_subnets = false;
  // Bytes per second below which a request body has stalled; 0: never.
  std::uint64_t body_floor = 0;
  // The peer (a device id) a live session of which is at this address.
  std::function<std::optional<std::string>(const boost::asio::ip::address&)> peer_of;
};

class ConnectionSlot {
 public:
  ConnectionSlot(std::string host, bool peer, std::int64_t now_ms, std::uint64_t body_floor = 0,
                 std::int64_t shed_ms = 3000)
      : host_(std::move(host)), peer_(peer), floor_(body_floor), shed_ms_(shed_ms), since_(now_ms) {}
  // How to close the connection from elsewhere; a shed that came first
  // closes it at once.
  void set_closer(std::function<void()> closer);
  // The connection's request is being routed and answered (false: it was
  // shed first).
  bool serving();
  // It waits for its next request head / its head is in and its body comes.
  void reading(std::int64_t now_ms);
  void body(std::int64_t now_ms);
  // `n` more body bytes came.
  void body_bytes(std::uint64_t n, std::int64_t now_ms);
  bool shed() const;

 private:
  friend class ConnectionGate;
  enum class Phase : std::uint8_t { Reading, Body, Serving };
  // How long past the shed delay it has stalled (negative: it has not), under
  // the mutex.
  std::int64_t stalled_for(std::int64_t now, std::int64_t shed_ms) const;

  mutable std::mutex mutex_;
  const std::string host_;  // what its share is counted by
  boost::asio::ip::address source_;  // set by the gate before it is shared
  const bool peer_;         // a peer's, by its address
  const std::uint64_t floor_;  // body bytes per second; 0: no floor
  const std::int64_t shed_ms_;
  std::function<void()> closer_;
  Phase phase_ = Phase::Reading;
  std::int64_t since_;      // start of the phase
  std::int64_t paid_ = 0;   // Body: how far the bytes so far carry it at the floor
  bool shed_ = false;
};

// The slots a gate holds now, by what a share is counted by and by address.
struct GateHoldings {
  std::map<std::string, std::size_t> by_host;
  std::map<boost::asio::ip::address, std::size_t> by_address;
  std::size_t of_host(const std::string& host) const;
  std::size_t of_address(const boost::asio::ip::address& source) const;
};

class ConnectionGate {
 public:
  ConnectionGate(GateLimits limits, std::shared_ptr<Clock> clock) : limits_(std::move(limits)), clock_(std::move(clock)) {}
  // A slot for a connection from `source`, after closing a stalled one when
  // the cap or the host's share is reached (or, for a peer's newcomer at the
  // cap, a stranger's that is not serving); nothing when there is none.
  // A connection waiting in line for a slot sheds as a newcomer does, with no
  // log of each refusal; free room alone closes nothing.
  enum class Entry : std::uint8_t { Newcomer, Waiter, FreeRoom };
  std::shared_ptr<ConnectionSlot> try_enter(const boost::asio::ip::address& source, Entry entry = Entry::Newcomer);
  void leave(const std::shared_ptr<ConnectionSlot>& slot);
  std::size_t live() const;
  GateHoldings holdings() const;
  // What a source's share is counted by: "peer:<id>", "net:<prefix>" or "addr:<address>".
  std::string host_of(const boost::asio::ip::address& source, bool& peer) const;

 private:
  const GateLimits limits_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<ConnectionSlot>> slots_;
};

// The bytes of buffered request bodies all connections may hold at once: a
// caller that proved nothing must not make the server hold a body per slot.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  // False when `n` more would pass the total (nothing taken).
  bool take(std::uint64_t n);
  void give_back(std::uint64_t n);
  std::uint64_t used() const;

 private:
  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
};

}  // namespace pn::transports::lan
