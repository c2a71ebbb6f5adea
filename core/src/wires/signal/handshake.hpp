#pragma once
// The register, challenge and proof exchange that turns a freshly upgraded
// WebSocket into a registered one. Nothing else is read or written on the
// socket until it ends.

#include <atomic>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "wires/signal/frame.hpp"
#include "wires/signal/ws_conn.hpp"

namespace pn::signalling {

inline constexpr std::string_view kStoppedReason = "the client was stopped before it could register";

// The next frame: pings (answered by the socket) and pongs skipped, empty
// messages skipped; Transport "signal stream closed during handshake" at
// the end, "signal recv: {}" on a read error; a message that does not
// decode fails as Frame::from_json says.
boost::asio::awaitable<Result<Frame>> recv_handshake_frame(WsConn& conn);

// Registers the socket as this device. `stopped` is read once more before
// the proof goes out; `url` only names the server in that error.
boost::asio::awaitable<Status> run_handshake(WsConn& conn, std::string url, std::string device_id,
                                             crypto::SecretKey32 seed, const std::atomic<bool>& stopped);

}  // namespace pn::signalling
