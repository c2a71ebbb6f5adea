#pragma once
// A message-oriented link under a lane session: each message is one lane
// frame, delivered whole. The multiplexer only sends and receives; whoever
// registered the link closes it.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"

namespace pn::transports {

using LinkFrame = std::vector<std::uint8_t>;

class PlatformLink {
 public:
  virtual ~PlatformLink() = default;
  virtual boost::asio::awaitable<Result<void>> send_frame(LinkFrame frame) = 0;
  // The next whole frame; nothing at the end of the stream.
  virtual boost::asio::awaitable<Result<std::optional<LinkFrame>>> recv_frame() = 0;
  virtual void close() = 0;
};

}  // namespace pn::transports
