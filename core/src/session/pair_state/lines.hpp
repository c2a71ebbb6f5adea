#pragma once
// What other services ask of the pair-state engine: the pair-state lines a
// receive session carries, the sender of a LAN connection's unpair carrier,
// the unknown-peer NACKs a send meets, and the notices owed to a device
// just seen.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/session_owner.hpp"

namespace pn::pair_state {

class PairStateLines {
 public:
  virtual ~PairStateLines() = default;
  // A received carrier handled and its answer, if any, sent back.
  virtual boost::asio::awaitable<void> handle_line(PairStateLine line) = 0;
  // The paired peer whose proof an "unpair" carrier holds, for a carrier
  // that opened a LAN connection no one is known on.
  virtual std::optional<std::string> lan_unpair_sender(const std::string& payload) = 0;
  // A notice that came sealed from the paired peer on a LAN connection; the
  // answer to seal back once it was taken.
  virtual std::optional<ControlMessage> answer_lan_notice(const std::string& peer_id, const std::string& payload) = 0;
  // An unknown-peer NACK on a connection; honoured only where the peer
  // proved the pairing key.
  virtual Status receive_unknown_peer_nack(const std::string& peer_id, const std::optional<std::string>& conn_id,
                                           bool own_reply) = 0;
  virtual Status on_unknown_peer_nack(const std::string& peer_id, bool own_reply) = 0;
};

// The notices owed to a paired device, sent once it is seen.
class PairStateNotices {
 public:
  virtual ~PairStateNotices() = default;
  // Delivers the peer's live notices, trying `heard` (where it was just
  // heard) with its other addresses.
  virtual void deliver_notices(const std::string& peer_id, std::optional<boost::asio::ip::tcp::endpoint> heard) = 0;
};

}  // namespace pn::pair_state
