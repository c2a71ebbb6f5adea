#pragma once
// The reassembly of one peer's relayed messages: the chunks of `deliver`
// frames, each behind its flag byte (nonzero: more follow), joined into the
// message text once its last chunk came. Bounded by the largest message a
// peer may send.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::signalling {

inline constexpr std::size_t kMaxRelayMessage = 262'144;

class RelayReassembly {
 public:
  // The message text once this chunk ends it; nothing while more are to
  // come (an empty chunk changes nothing). Protocol "signal control message
  // exceeds max size: {} > {}" past the bound and "signal deliver not utf-8:
  // ..." for a text that is not; either way the part received is dropped.
  Result<std::optional<std::string>> take(std::span<const std::uint8_t> chunk);
  // Drops a message received in part.
  void reset() { buffer_.clear(); }
  std::size_t held() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace pn::signalling
