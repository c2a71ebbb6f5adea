#pragma once
// The frames of one outgoing file, read, checked against the manifest and
// sealed one block ahead on the runtime's blocking pool: while block i goes
// out, block i + 1 is being prepared, so a transfer keeps the sending task
// and a second core busy and memory stays at two blocks whatever the size.

#include <array>
#include <cstdint>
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
  // Opens the source twice (the two frame buffers); Io "stat source: {}",
  // or "source file changed during transfer ({})" when the two opens saw
  // different stamps.
  static Result<std::unique_ptr<BlockPipeline>> open(const OutgoingFile& file, const Id16& session_id,
                                                     const crypto::SecretKey32& file_key,
                                                     std::shared_ptr<SafeRuntime> runtime);
  ~BlockPipeline();

  // The frame of block `index`, valid until the frame two blocks later is
  // asked for; starts preparing block index + 1. The source's errors as they
  // are.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> frame(std::uint64_t index);
  // Waits for a preparation still running.
  boost::asio::awaitable<void> drain();
  std::uint64_t block_count() const { return count_; }

 private:
  using Framed = Result<std::span<const std::uint8_t>>;
  BlockPipeline(std::array<std::shared_ptr<transfer::FileFrameSource>, 2> sources, std::shared_ptr<SafeRuntime> rt);
  static boost::asio::awaitable<Framed> prepare(std::shared_ptr<SafeRuntime> rt,
                                                std::shared_ptr<transfer::FileFrameSource> source,
                                                std::uint64_t index);

  std::array<std::shared_ptr<transfer::FileFrameSource>, 2> sources_;
  std::shared_ptr<SafeRuntime> runtime_;
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> pending_index_;
  std::optional<JoinHandle<Framed>> pending_;
};

}  // namespace pn::sessions
