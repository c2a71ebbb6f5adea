/*
 * Turns events on a Bluetooth LE link into coroutines that run against the pair-state engine. Each
 * coroutine is given a weak reference and locks it when it starts, so a task still waiting to run
 * does not keep the engine alive and ends quietly if it is gone. The unknown-peer answer is the
 * exception: it calls the engine directly and hands its Status back.
 */
#include "session/pair_state/ble_lines.hpp"

#include "ports/session_owner.hpp"
#include "session/pair_state/pair_state_engine.hpp"
#include "wires/ble/line_transport.hpp"

namespace pn::pair_state {

namespace {

// Each holds the engine, nothing above it, while it waits on the peer.
boost::asio::awaitable<void> flush(std::weak_ptr<PairStateEngine> weak, std::string peer, ControlTransportHandle wire) {
  auto engine = weak.lock();
  if (!engine) co_return;
  auto sent = engine->tables().flush_to(std::move(peer), std::move(wire));
  co_await std::move(sent);
}

boost::asio::awaitable<void> beat(std::weak_ptr<PairStateEngine> weak, std::string peer, ControlTransportHandle wire) {
  auto engine = weak.lock();
  if (!engine) co_return;
  auto step = owner_task_step(std::move(engine), &PairStateEngine::run_heartbeat, std::move(peer), std::move(wire));
  co_await std::move(step);
}

boost::asio::awaitable<void> handle(std::weak_ptr<PairStateEngine> weak, PairStateLine line) {
  auto engine = weak.lock();
  if (!engine) co_return;
  auto step = owner_task_step(std::move(engine), &PairStateEngine::handle_line, std::move(line));
  co_await std::move(step);
}

}  // namespace

BleLines::BleLines(std::weak_ptr<PairStateEngine> engine, std::shared_ptr<ble_service::DeviceRows> rows, Spawn spawn)
    : engine_(std::move(engine)), rows_(std::move(rows)), spawn_(std::move(spawn)) {}

void BleLines::pair_state_line(const std::string& conn_id, const std::string& peer_id,
                               std::shared_ptr<wires::ble::BleRawConn> raw, const ControlMessage& line, bool) {
  const auto* carrier = line.get_if<control::PairStateFrame>();
  // A message of another kind is dropped. The engine test only saves a task, as `handle` tests
  // again when it runs.
  if (engine_.expired() || !carrier) return;
  // The ids and the frame are copied into the line because the task may outlast the references
  // passed in.
  spawn_(handle(engine_, PairStateLine{conn_id, peer_id, *carrier, wires::ble::line_transport(std::move(raw))}));
}

Status BleLines::unknown_peer_nack(const std::string& peer_id, const std::string& conn_id) {
  auto engine = engine_.lock();
  if (!engine) return {};
  return engine->receive_unknown_peer_nack(peer_id, conn_id, false);
}

void BleLines::start_pair_state(const std::string& peer_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                bool heartbeat) {
  auto engine = engine_.lock();
  if (!engine) return;
  // The peer proved its pairing key on this link: its control wire is up.
  rows_->wire_up(peer_id, false);
  // Both tasks share this one transport, so it is copied into each. They are spawned separately,
  // and the heartbeat does not wait for the flush.
  auto wire = wires::ble::line_transport(std::move(raw));
  if (engine->tables().has_live(peer_id)) spawn_(flush(engine_, peer_id, wire));
  if (heartbeat) spawn_(beat(engine_, peer_id, wire));
}

}  // namespace pn::pair_state
