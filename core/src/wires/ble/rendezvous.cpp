#include "wires/ble/rendezvous.hpp"

#include <algorithm>
#include <limits>

namespace pn::wires::ble {

Result<SightedToken> sighted_token(std::span<const std::uint8_t> beacon) {
  if (beacon.size() < 8) return fail(ErrorKind::Protocol, "ble scan-response too short: {} < {}", beacon.size(), 8);
  SightedToken out;
  out.marked = beacon.size() > 8 && beacon[0] == 0x02;
  std::copy_n(beacon.begin() + (out.marked ? 1 : 0), 8, out.token.begin());
  return out;
}

std::int64_t refusal_wait_s(std::uint32_t refusals) {
  const std::uint32_t shift = std::min<std::uint32_t>(refusals == 0 ? 0 : refusals - 1, 3);
  return std::int64_t{2} << shift;
}

std::pair<SightingVerdict, std::optional<RendezvousTarget>> match_sighting(RendezvousState& state,
                                                                           const std::string& address,
                                                                           const RendezvousToken& token,
                                                                           std::int64_t now_unix_ms,
                                                                           std::int64_t now_mono_ms) {
  if (!state.target || state.target->token != token || now_unix_ms >= state.target->deadline_unix_ms)
    return {SightingVerdict::Ordinary, std::nullopt};
  if (state.backoff && state.backoff->address == address && now_mono_ms < state.backoff->until_mono_ms)
    return {SightingVerdict::BackingOff, std::nullopt};
  return {SightingVerdict::Dial, std::exchange(state.target, std::nullopt)};
}

std::uint32_t record_refusal(RendezvousState& state, const std::string& address, std::int64_t now_mono_ms) {
  std::uint32_t count = 1;
  if (state.backoff && state.backoff->address == address)
    count = state.backoff->attempts == std::numeric_limits<std::uint32_t>::max() ? state.backoff->attempts
                                                                                  : state.backoff->attempts + 1;
  state.backoff = RendezvousBackoff{address, now_mono_ms + refusal_wait_s(count) * 1000, count};
  return count;
}

}  // namespace pn::wires::ble
