#pragma once
// Dial tokens: 16 bytes the peer-link multiplexer expects as the very first
// bytes of a LAN dial to an address it registered. A LAN dial looks its
// target up once and writes the token before anything of its own.

#include <array>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pn::awdl_mux {

using DialToken = std::array<std::uint8_t, 16>;

// The registry behind "awdl dial-token registry lock", created on first use.
void register_dial_token(const boost::asio::ip::tcp::endpoint& addr, const DialToken& token);
void forget_dial_token(const boost::asio::ip::tcp::endpoint& addr);

// The token registered for exactly this address and port, or nothing.
std::optional<DialToken> dial_token_for(const boost::asio::ip::tcp::endpoint& addr);

// Writes all 16 bytes on the raw stream; the write's error, if any.
boost::asio::awaitable<boost::system::error_code> write_dial_token(boost::asio::ip::tcp::socket& stream,
                                                                   const DialToken& token);

}  // namespace pn::awdl_mux
