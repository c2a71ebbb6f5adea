#pragma once
// Which signalling URLs the client dials: wss:// to anyone, ws:// only to
// this machine; and the pieces a connection is made with.

#include <optional>
#include <string_view>

#include "domain/pn_error.hpp"
#include "wires/signal/ws_conn.hpp"

namespace pn::signalling {

// Protocol "signal: url scheme must be wss:// ..." or "signal: refusing
// plaintext ws:// ..." for a refused URL.
Status check_url(std::string_view url);

// Host, port (443 / 80 by default), path and query of an accepted URL;
// nothing when it names no usable host or port.
std::optional<WsTarget> parse_target(std::string_view url);

}  // namespace pn::signalling
