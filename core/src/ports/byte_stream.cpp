/*
 * Supplies the default write from several buffers, and a wrapper that passes reads, writes and
 * shutdown to the stream it owns and returns their results as they come.
 */
#include "ports/byte_stream.hpp"

namespace pn {

boost::asio::awaitable<Result<std::size_t>> ByteStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> buffers) {
  // For buffers of 0, 5 and 7 bytes only the 5-byte one goes to write_some, so the caller must
  // come back with the rest.
  for (const auto& b : buffers) {
    if (!b.empty()) {
      auto write = write_some(b);
      co_return co_await std::move(write);
    }
  }
  co_return std::size_t{0};
}

boost::asio::awaitable<Result<std::size_t>> BoxedByteStream::read_some(std::span<std::uint8_t> buffer) {
  auto read = inner_->read_some(buffer);
  co_return co_await std::move(read);
}

boost::asio::awaitable<Result<std::size_t>> BoxedByteStream::write_some(std::span<const std::uint8_t> buffer) {
  auto write = inner_->write_some(buffer);
  co_return co_await std::move(write);
}

boost::asio::awaitable<Status> BoxedByteStream::flush() { co_return Status{}; }

boost::asio::awaitable<Status> BoxedByteStream::shutdown() {
  auto down = inner_->shutdown();
  co_return co_await std::move(down);
}

}  // namespace pn
