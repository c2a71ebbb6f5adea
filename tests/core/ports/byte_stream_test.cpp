/*
 * Checks what BoxedByteStream passes on to the stream it owns, what it answers itself, and which
 * buffer its vectored write picks. Recorder plays the inner stream and run drives each awaitable
 * to its end. One Recorder serves the whole test, so its text and counts build up from step to
 * step.
 */
#include "ports/byte_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace pn {
namespace {

namespace asio = boost::asio;

// Records what reaches it; writes take at most 3 bytes at a time.
class Recorder final : public ByteStream {
 public:
  std::string written;
  std::string to_read = "hello";
  int flushes = 0;
  int shutdowns = 0;
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> b) override {
    // A 4-byte buffer takes "hell" and leaves "o"; once the text is used up, a read returns 0.
    const std::size_t n = std::min(b.size(), to_read.size());
    std::copy_n(to_read.begin(), n, b.begin());
    to_read.erase(0, n);
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> b) override {
    const std::size_t n = std::min<std::size_t>(b.size(), 3);
    written.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<Status> flush() override {
    ++flushes;
    // The failure makes a forwarded flush show in the result as well as in the count.
    co_return fail(PnError::io("flush must not reach the inner stream"));
  }
  asio::awaitable<Status> shutdown() override {
    ++shutdowns;
    co_return Status{};
  }
};

// Works only for awaitables that finish without outside help: ctx.run returns when no work is
// left, and out must be set by then. An exception from the coroutine leaves through ctx.run.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  return std::move(*out);
}

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(BoxedByteStream, ForwardsReadsWritesAndShutdownButNotFlush) {
  auto inner = std::make_unique<Recorder>();
  // Ownership moves into boxed on the next line; this reference stays valid as long as boxed
  // lives.
  Recorder& rec = *inner;
  BoxedByteStream boxed(std::move(inner));
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(run(boxed.read_some(buf)).value(), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hell");
  EXPECT_EQ(run(boxed.write_some(bytes("abcdef"))).value(), 3u);
  EXPECT_TRUE(run(boxed.flush()));
  EXPECT_EQ(rec.flushes, 0);
  EXPECT_TRUE(run(boxed.shutdown()));
  EXPECT_EQ(rec.shutdowns, 1);

  const std::span<const std::uint8_t> list[] = {bytes(""), bytes("xy"), bytes("zzzz")};
  // The empty buffer is skipped and only the first one with data is written: 2 bytes, although
  // Recorder would take 3.
  EXPECT_EQ(run(boxed.write_vectored(list)).value(), 2u);
  EXPECT_EQ(rec.written, "abcxy");
  const std::span<const std::uint8_t> empties[] = {bytes(""), bytes("")};
  EXPECT_EQ(run(boxed.write_vectored(empties)).value(), 0u);
  EXPECT_EQ(run(boxed.write_vectored({})).value(), 0u);
  EXPECT_EQ(rec.written, "abcxy");
}

}  // namespace
}  // namespace pn
