#pragma once
// The pair-state exchange as the tools drive it: a carrier or an
// unknown-peer NACK fed in as if a connection had brought it, and the
// outbox flushed to a wire.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::pair_state {

class PairStateVerbs {
 public:
  virtual ~PairStateVerbs() = default;
  // A carrier from the peer on the connection `conn_label`; the answer to
  // send back, if any.
  virtual std::optional<ControlMessage> handle_carrier(const std::string& conn_label, const std::string& peer_id,
                                                       const std::string& payload) = 0;
  // An unknown-peer NACK; honoured only where the peer proved the pairing key.
  virtual Status receive_unknown_peer_nack(const std::string& peer_id, const std::optional<std::string>& conn_id,
                                           bool own_reply) = 0;
  // The notices owed to the peer, sent over `transport`.
  virtual boost::asio::awaitable<void> flush_outbox(std::string peer_id, ControlTransportHandle transport) = 0;
  // How many notices the outbox holds.
  virtual std::size_t outbox_depth() = 0;
};

}  // namespace pn::pair_state
