/*
 * Runs the peer Wi-Fi passphrase generator on bytes given as hex, so that a test can repeat a
 * result.
 */
#include <array>
#include <cstdio>

#include "command.hpp"
#include "peer_wifi/helpers.hpp"

PNCTL_COMMAND(cmd_peer_wifi_passphrase, "peer-wifi-passphrase",
              "HEX: the group passphrase drawn from these bytes (20 at a time) in place of the secure source") {
  // Two hex digits make a byte, so 80 digits give two draws and 60 are refused.
  if (args.size() != 1 || args[0].size() % 40 != 0 || args[0].empty())
    return pnctl::usage_error("peer-wifi-passphrase takes one hex text of 20-byte draws");
  std::vector<std::array<std::uint8_t, 20>> draws(args[0].size() / 40);
  for (std::size_t i = 0; i < args[0].size() / 2; ++i) {
    unsigned v = 0;
    if (std::sscanf(args[0].substr(2 * i, 2).c_str(), "%2x", &v) != 1)
      return pnctl::usage_error("peer-wifi-passphrase: not hex");
    // Byte 25 lands in draws[1][5].
    draws[i / 20][i % 20] = static_cast<std::uint8_t>(v);
  }
  std::size_t next = 0;
  bool short_of_bytes = false;
  const auto pass = pn::desktop::peer_wifi::passphrase([&] {
    if (next < draws.size()) return draws[next++];
    // The flag outlives the call, so a passphrase completed with these zeros is not printed.
    short_of_bytes = true;
    return std::array<std::uint8_t, 20>{};  // zeros: each a character, so the draw ends here
  });
  if (short_of_bytes) return pnctl::usage_error("peer-wifi-passphrase: the bytes ran out before 20 characters");
  fmt::print("{}\n", pass);
  return 0;
}
