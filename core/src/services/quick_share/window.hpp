#pragma once
// The showing side's window: the link, its code, the receiving engine that
// waits for the one hello proving it reached the link, and the bounds that
// keep a window from being worked for its code: a few distinct requesters
// are answered, and repeated bad attempts close it.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "services/pairing/engine/messages.hpp"
#include "services/pairing/live/ceremony.hpp"

namespace pn::quick_share {

inline constexpr std::int64_t kWindowLifetimeMs = 180'000;
// Distinct requesters one window answers; a further one is not answered.
inline constexpr std::size_t kMaxWindowRequesters = 4;
// Wrong codes and hellos with a bad proof one source may send a window;
// past them the window no longer answers that source.
inline constexpr unsigned kMaxBadAttempts = 5;
// Bad attempts from everyone together before the window closes: one host
// alone can never close it.
inline constexpr unsigned kMaxBadAttemptsTotal = 20;
// Sources whose bad attempts a window tracks; further ones count only
// towards the total.
inline constexpr std::size_t kMaxBadSources = 32;

struct QuickWindow {
  std::string payload;
  std::string code;
  std::int64_t expiry_ms = 0;  // wall clock
  pairing::SharedEngine engine;
  std::array<std::uint8_t, 16> nonce{};
  bool answered = false;
  bool lan = false;  // the link carries an address
  std::set<std::string> requesters;
  unsigned bad_attempts = 0;  // from everyone
  std::map<std::string, unsigned> bad_by_source;

  // Whether this source used up its bad attempts.
  bool source_barred(const std::string& source) const;
  // Counts a bad attempt; whether the window must now close.
  bool count_bad(const std::string& source);
};

// Unexpired, mode "quick-send", and a 32-byte proof equal to the window's.
bool matches_hello(const QuickWindow& window, const pairing::NearbyPairHello& hello, std::int64_t now_ms);

}  // namespace pn::quick_share
