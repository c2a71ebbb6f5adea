#pragma once
// A byte stream as the LAN control channel uses it, and the boxed wrapper
// that holds any such stream behind one type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"

namespace pn {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte read, or 0 at the end of the stream.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  virtual boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> buffer) = 0;
  virtual boost::asio::awaitable<Status> flush() = 0;
  virtual boost::asio::awaitable<Status> shutdown() = 0;
  // Writes from a list of buffers; this default writes the first non-empty
  // one (an empty list, or only empty buffers, writes nothing).
  virtual boost::asio::awaitable<Result<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> buffers);
};

// Reads and writes go to the inner stream unchanged; flushing does nothing
// and succeeds; shutting down shuts the inner stream down.
class BoxedByteStream final : public ByteStream {
 public:
  explicit BoxedByteStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> buffer) override;
  boost::asio::awaitable<Status> flush() override;
  boost::asio::awaitable<Status> shutdown() override;

  ByteStream& inner() { return *inner_; }

 private:
  std::unique_ptr<ByteStream> inner_;
};

}  // namespace pn
