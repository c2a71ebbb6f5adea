#include "support/link_pair.hpp"

namespace pn::test {

boost::asio::awaitable<Result<void>> MemoryLink::send_frame(transports::LinkFrame frame) {
  if (failing_) co_return std::unexpected(PnError::transport("memory link: send refused"));
  if (!co_await out_->send(std::move(frame))) co_return std::unexpected(PnError::transport("memory link: closed"));
  ++sent_;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::optional<transports::LinkFrame>>> MemoryLink::recv_frame() {
  co_return co_await in_->receive();
}

void MemoryLink::close() {
  out_->close_sending();
  in_->close_sending();
}

LinkPair make_link_pair(std::size_t depth) {
  auto ab = std::make_shared<MemoryLink::Queue>(depth);
  auto ba = std::make_shared<MemoryLink::Queue>(depth);
  return {std::make_shared<MemoryLink>(ba, ab), std::make_shared<MemoryLink>(ab, ba)};
}

}  // namespace pn::test
