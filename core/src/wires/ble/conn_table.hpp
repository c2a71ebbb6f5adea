#pragma once
// The raw conns of the radio's plane, by conn id ("ble raw conns lock"), and
// whether a peer's link is live: its BLE handle in the link book has a conn
// here. It stands apart from the wire so that what asks about a link's
// liveness (device discovery's beacon rows) can be built before the wire,
// which is itself built over those rows.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "domain/named_mutex.hpp"
#include "wires/ble/host.hpp"

namespace pn::wires::ble {

class BleRawConn;

class BleConnTable {
 public:
  using Conns = std::map<std::string, std::shared_ptr<BleRawConn>>;

  explicit BleConnTable(std::shared_ptr<LinkBook> book) : book_(std::move(book)) {}
  BleConnTable(const BleConnTable&) = delete;
  BleConnTable& operator=(const BleConnTable&) = delete;

  // Held only to read or change the map, never across a call out.
  auto lock() { return conns_.lock(); }

  std::shared_ptr<BleRawConn> find(const std::string& conn) {
    auto conns = conns_.lock();
    auto it = conns->find(conn);
    return it == conns->end() ? nullptr : it->second;
  }

  bool has_live_link(const std::string& peer_id) {
    auto handle = book_->ble_handle_for_peer(peer_id);
    return handle && find(*handle) != nullptr;
  }

  // A new plane starts with no conns; the old ones end outside the lock.
  void clear() {
    Conns gone;
    std::swap(gone, *conns_.lock());
  }

 private:
  const std::shared_ptr<LinkBook> book_;
  Mutex<Conns> conns_{"ble raw conns lock"};
};

}  // namespace pn::wires::ble
