#include "wires/signal/relay_reassembly.hpp"

#include "domain/record/text.hpp"

namespace pn::signalling {

Result<std::optional<std::string>> RelayReassembly::take(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return std::optional<std::string>{};
  buffer_.insert(buffer_.end(), chunk.begin() + 1, chunk.end());
  if (buffer_.size() > kMaxRelayMessage) {
    const std::size_t size = buffer_.size();
    buffer_.clear();
    return fail(ErrorKind::Protocol, "signal control message exceeds max size: {} > {}", size, kMaxRelayMessage);
  }
  if (chunk[0] != 0) return std::optional<std::string>{};
  std::string text(buffer_.begin(), buffer_.end());
  buffer_.clear();
  if (!record::valid_utf8(text))
    return fail(ErrorKind::Protocol, "signal deliver not utf-8: invalid utf-8 in a message of {} bytes", text.size());
  return std::optional<std::string>(std::move(text));
}

}  // namespace pn::signalling
