#pragma once
// The showing side's window: the link, its code, the receiving engine whose
// keys every hello proving it reached the link gets a fresh copy of, the one
// ceremony it runs at a time, and the bound on a host's bad attempts. The
// digits are no secret from anyone who hears the beacon, so what keeps a
// stranger out is the words: the window is used up only by a ceremony that
// completes, and nothing a stranger sends closes it. A host whose words the
// user turned down waits before it may take the window again, so the next
// peer that proves the code finds it free. Sources count by host (their
// /24, their /64): a machine's aliases are one host.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "services/pairing/engine/messages.hpp"
#include "services/pairing/live/ceremony.hpp"

namespace pn::quick_share {

inline constexpr std::int64_t kWindowLifetimeMs = 180'000;
// Wrong codes, hellos with a bad proof and ceremonies that failed, one
// host may send a window; past them the window no longer answers it.
inline constexpr unsigned kMaxBadAttempts = 5;
// Hosts whose bad attempts (and whose waits) a window tracks.
inline constexpr std::size_t kMaxBadSources = 32;
// How long a host whose ceremony reached the words and did not complete
// waits before the window answers it again.
inline constexpr std::int64_t kDismissedWaitMs = 60'000;
// A ceremony of the window that has not reached the words this long after
// its hello gives the window up to a newer hello (a real peer answers at
// once; a stranger's silent hello must not hold the window for the per-line
// limit).
inline constexpr std::int64_t kWindowStallMs = 2'000;

struct QuickWindow {
  std::string payload;
  std::string code;
  std::int64_t expiry_ms = 0;  // wall clock
  pairing::SharedEngine engine;
  std::array<std::uint8_t, 16> nonce{};
  bool answered = false;
  bool lan = false;  // the link carries an address
  std::map<std::string, unsigned> bad_by_source;
  // Hosts that wait, until when (wall clock).
  std::map<std::string, std::int64_t> waiting_until;
  // The ceremony the window runs now: its pairing id, engine, host, when
  // its hello came (wall clock) and whether it showed the words.
  std::string ceremony_id;
  std::weak_ptr<Mutex<pairing::PairingEngine>> ceremony_engine;
  std::string ceremony_source;
  std::int64_t ceremony_since_ms = 0;
  bool ceremony_at_words = false;

  // Whether this host used up its bad attempts.
  bool source_barred(const std::string& host) const;
  void count_bad(const std::string& host);
  // Whether this host waits now; makes it wait from now.
  bool host_waits(const std::string& host, std::int64_t now_ms) const;
  void hold_off(const std::string& host, std::int64_t now_ms);
};

// What a source (an address, or a Bluetooth LE link's id) counts as.
std::string source_host(std::string_view source);

// Unexpired, mode "quick-send", and a 32-byte proof equal to the window's.
bool matches_hello(const QuickWindow& window, const pairing::NearbyPairHello& hello, std::int64_t now_ms);

}  // namespace pn::quick_share
