#pragma once
// The pair-state traffic of the Bluetooth LE wire, for its router: the
// "pair-state" carriers of a kept link, an "unknown-peer" answer on a
// pairing-proven link, and what a link the peer proved its pairing key on
// starts (the due outbox flushed, the heartbeat on the opener). Holds the
// engine weakly; once it is gone the lines are dropped.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session/ble/ble.hpp"
#include "wires/ble/line_router.hpp"

namespace pn::pair_state {

class PairStateEngine;

class BleLines final : public wires::ble::PairStateHandler {
 public:
  // Runs a task until it ends or the program closes.
  using Spawn = std::function<void(boost::asio::awaitable<void>)>;
  BleLines(std::weak_ptr<PairStateEngine> engine, std::shared_ptr<ble_service::DeviceRows> rows, Spawn spawn);

  void pair_state_line(const std::string& conn_id, const std::string& peer_id,
                       std::shared_ptr<wires::ble::BleRawConn> raw, const ControlMessage& line,
                       bool authenticated) override;
  Status unknown_peer_nack(const std::string& peer_id, const std::string& conn_id) override;
  void start_pair_state(const std::string& peer_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                        bool heartbeat) override;

 private:
  const std::weak_ptr<PairStateEngine> engine_;
  const std::shared_ptr<ble_service::DeviceRows> rows_;
  const Spawn spawn_;
};

}  // namespace pn::pair_state
