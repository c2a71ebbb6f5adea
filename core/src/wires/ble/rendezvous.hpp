#pragma once
// The quick-share rendezvous on the radio: the token this device advertises
// in place of its identity beacon, the target the seeking side waits to see
// (a typed code or a scanned link, with its deadline), and the back-off of
// dials the radio refused. One per plane, behind "quick rendezvous lock";
// what a matched sighting does is the target's job, above the wire.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "domain/pn_error.hpp"

namespace pn::wires::ble {

using RendezvousToken = std::array<std::uint8_t, 8>;

struct RendezvousTarget;

// What a sighting of the target's token starts: the dial and what runs on
// its link. `target` is the one just taken, for putting back on a refusal.
class RendezvousJob {
 public:
  virtual ~RendezvousJob() = default;
  virtual void sighted(const std::string& address, RendezvousTarget target) = 0;
};

struct RendezvousTarget {
  enum class Kind : std::uint8_t { Code, Scan };
  Kind kind = Kind::Code;
  RendezvousToken token{};
  std::int64_t deadline_unix_ms = 0;
  std::shared_ptr<RendezvousJob> job;
  std::string pairing_id;  // Scan only
  std::uint64_t arming = 0;  // set by the arming; kept when a refusal puts it back
};

struct RendezvousBackoff {
  std::string address;
  std::int64_t until_mono_ms = 0;
  std::uint32_t attempts = 0;
};

struct RendezvousState {
  bool advertising = false;
  RendezvousToken advertised_token{};
  std::optional<RendezvousTarget> target;
  std::optional<RendezvousBackoff> backoff;
  std::uint64_t armings = 0;
};

// The token a beacon carries: bytes 1..8 of a marked identity beacon (a 0x02
// byte and more than eight), else its first eight; nothing under eight.
struct SightedToken {
  RendezvousToken token{};
  bool marked = false;
};
// Protocol "ble scan-response too short: {} < 8" for fewer than 8 bytes.
Result<SightedToken> sighted_token(std::span<const std::uint8_t> beacon);

// The wait after the n-th refusal in a row (from 1): 2, 4, 8, then 16 s.
std::int64_t refusal_wait_s(std::uint32_t refusals);

enum class SightingVerdict : std::uint8_t { Ordinary, BackingOff, Dial };
// Under the lock: a sighting of the target's token before its deadline takes
// the target out (one match per arming) unless the last refused dial to this
// address is still waiting.
std::pair<SightingVerdict, std::optional<RendezvousTarget>> match_sighting(RendezvousState& state,
                                                                           const std::string& address,
                                                                           const RendezvousToken& token,
                                                                           std::int64_t now_unix_ms,
                                                                           std::int64_t now_mono_ms);

// Under the lock: counts the refusal of this address (another address starts
// again at one) and sets its back-off; the refusal count.
std::uint32_t record_refusal(RendezvousState& state, const std::string& address, std::int64_t now_mono_ms);

}  // namespace pn::wires::ble
