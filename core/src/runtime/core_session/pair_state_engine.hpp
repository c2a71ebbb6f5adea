#pragma once
// The pair-state exchange's verbs as the session's callers name them; each
// forwards to the session's pair-state engine (session/pair_state).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/pair_state/message.hpp"
#include "session/pair_state/pair_state_engine.hpp"

namespace pn {
class CoreSession;
}

namespace pn::pair_state {

// ---- pieces, for the session's verbs and for tests -------------------------------
std::optional<ControlMessage> handle_pair_state_carrier(CoreSession& s, const std::string& conn_label,
                                                        const std::string& peer_id, const std::string& payload);
ControlMessage answer_pair_check(CoreSession& s, const std::string& peer_id, std::span<const std::uint8_t> nonce);
void accept_pair_ack(CoreSession& s, const std::string& peer_id, std::span<const std::uint8_t> proof);
// The pair-check of one heartbeat (its nonce recorded as outstanding).
std::optional<ControlMessage> heartbeat_check(CoreSession& s, const std::string& peer_id);

// The outbox.
void outbox_enqueue(CoreSession& s, const std::string& peer_id, const PairStateMessage& message);
bool outbox_has_live(CoreSession& s, const std::string& peer_id);
void outbox_remove(CoreSession& s, const std::string& peer_id);
std::size_t outbox_depth(CoreSession& s);
// Sends the peer's live entries in order; stops at the first failed send.
boost::asio::awaitable<void> outbox_flush_to(CoreSession& s, std::string peer_id, ControlTransportHandle transport);
void forget_peer(CoreSession& s, const std::string& peer_id);

// The peer was heard (at `heard`, when an address came with it): a notice
// still owed to it is delivered where it proves the pairing key.
void deliver_notices(CoreSession& s, const std::string& peer_id,
                     std::optional<boost::asio::ip::tcp::endpoint> heard = std::nullopt);
// The paired peer whose proof the "unpair" carrier holds, for a carrier that
// opened a LAN connection no one is known on; other kinds are not taken.
std::optional<std::string> lan_unpair_sender(CoreSession& s, const std::string& payload);

// Removes the pairing here and queues the proven "unpair" for the peer
// (unless a transfer with it runs or it is a device of this account).
// Whether a record was removed.
bool unpair_peer(CoreSession& s, const std::string& peer_id);
// The peer's unified row after an unpair: no longer paired, kept only while
// it is still seen or vouched for otherwise.
void unpair_unified_row(CoreSession& s, const std::string& peer_id);

// Every unknown-peer NACK: honoured only on a connection where the peer
// proved the pairing key; elsewhere counted, and three distinct connections
// downgrade the pairing locally ("pair-lost").
Status receive_unknown_peer_nack(CoreSession& s, const std::string& peer_id, const std::optional<std::string>& conn_id,
                                 bool own_reply);
Status on_unknown_peer_nack(CoreSession& s, const std::string& peer_id, bool own_reply);
void honour_unknown_peer_nack(CoreSession& s, const std::string& peer_id);

}  // namespace pn::pair_state
