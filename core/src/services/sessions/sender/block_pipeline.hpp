#pragma once
// The frames of one outgoing file, read, checked against the manifest and
// sealed ahead on the runtime's blocking pool: while block i goes out, blocks
// i + 1 and i + 2 are being prepared on two more cores, so hashing and
// sealing keep up with the socket. Memory stays at three frames whatever the
// file's size; a path that carries tens of megabytes a second (a data
// channel) keeps two, which one core keeps full.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "services/sessions/sender/session.hpp"
#include "transfer/block_seal.hpp"

namespace pn::sessions {

class BlockPipeline {
 public:
  // Frames prepared at once: the one going out and the ones ahead of it.
  static constexpr std::size_t kDepth = 3;
  static constexpr std::size_t kSlowPathDepth = 2;

  // Opens the source once per frame buffer (a file of fewer blocks needs
  // fewer) and starts preparing block 0; Io "stat source: {}", or "source
  // file changed during transfer ({})" when the opens saw different stamps.
  static Result<std::unique_ptr<BlockPipeline>> open(const OutgoingFile& file, const Id16& session_id,
                                                     const crypto::SecretKey32& file_key,
                                                     std::shared_ptr<SafeRuntime> runtime,
                                                     std::size_t depth = kDepth);
  ~BlockPipeline();

  // The frame of block `index`, valid until the next frame is asked for;
  // starts preparing the blocks after it. The source's errors as they are.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> frame(std::uint64_t index);
  // Waits for the preparations still running.
  boost::asio::awaitable<void> drain();
  std::uint64_t block_count() const { return count_; }

 private:
  using Framed = Result<std::span<const std::uint8_t>>;
  struct Pending {
    std::uint64_t index;
    JoinHandle<Framed> handle;
  };
  BlockPipeline(std::array<std::shared_ptr<transfer::FileFrameSource>, kDepth> sources,
                std::shared_ptr<SafeRuntime> rt, std::size_t depth);
  static boost::asio::awaitable<Framed> prepare(std::shared_ptr<SafeRuntime> rt,
                                                std::shared_ptr<transfer::FileFrameSource> source,
                                                std::uint64_t index);

  std::array<std::shared_ptr<transfer::FileFrameSource>, kDepth> sources_;
  std::shared_ptr<SafeRuntime> runtime_;
  std::size_t depth_ = kDepth;  // frames at once, at most kDepth
  std::uint64_t count_ = 0;
  // In block order, consecutive.
  std::deque<Pending> pending_;
};

}  // namespace pn::sessions
