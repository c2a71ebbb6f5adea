#include "services/sessions/sender/block_pipeline.hpp"

#include <algorithm>

#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::sessions {

Result<std::unique_ptr<BlockPipeline>> BlockPipeline::open(const OutgoingFile& file, const Id16& session_id,
                                                           const crypto::SecretKey32& file_key,
                                                           std::shared_ptr<SafeRuntime> runtime,
                                                           std::size_t depth) {
  depth = std::clamp<std::size_t>(depth, 1, kDepth);
  std::array<std::shared_ptr<transfer::FileFrameSource>, kDepth> sources;
  // A file of fewer blocks needs fewer buffers: the extra slots share the last.
  const std::size_t blocks = std::max<std::size_t>(1, file.desc.block_hashes.size());
  for (std::size_t i = 0; i < kDepth; ++i) {
    if (i >= blocks || i >= depth) {
      sources[i] = sources[i - 1];
      continue;
    }
    auto opened = transfer::FileFrameSource::open(file.path, file.desc, session_id, file_key);
    if (!opened) return fail(opened.error());
    sources[i] = std::make_shared<transfer::FileFrameSource>(std::move(*opened));
    if (sources[i]->stamp() != sources[0]->stamp())
      return fail(ErrorKind::Io, "source file changed during transfer ((len, mtime) ({}, {}) -> ({}, {}) at block 0)",
                  sources[0]->stamp().first, sources[0]->stamp().second, sources[i]->stamp().first,
                  sources[i]->stamp().second);
  }
  std::unique_ptr<BlockPipeline> pipeline(new BlockPipeline(std::move(sources), std::move(runtime), depth));
  // A fresh file starts at block 0: it is prepared while the receiver is
  // asked where to start (a resumed file drops it).
  pipeline->pending_.push_back(
      Pending{0, pipeline->runtime_->spawn(prepare(pipeline->runtime_, pipeline->sources_[0], 0))});
  return pipeline;
}

BlockPipeline::BlockPipeline(std::array<std::shared_ptr<transfer::FileFrameSource>, kDepth> sources,
                             std::shared_ptr<SafeRuntime> rt, std::size_t depth)
    : sources_(std::move(sources)),
      runtime_(std::move(rt)),
      depth_(depth),
      count_(sources_[0]->file().block_hashes.size()) {}

// A preparation still running holds its source itself; it is left to finish.
BlockPipeline::~BlockPipeline() = default;

boost::asio::awaitable<BlockPipeline::Framed> BlockPipeline::prepare(
    std::shared_ptr<SafeRuntime> rt, std::shared_ptr<transfer::FileFrameSource> source, std::uint64_t index) {
  auto job = [source, index]() -> Framed { return source->frame(index); };
  auto done = co_await rt->spawn_blocking(std::move(job));
  if (!done) co_return fail(ErrorKind::Internal, "the runtime shut down while a block was prepared");
  co_return std::move(*done);
}

boost::asio::awaitable<void> BlockPipeline::drain() {
  while (!pending_.empty()) {
    auto handle = std::move(pending_.front().handle);
    pending_.pop_front();
    co_await handle.join();
  }
}

boost::asio::awaitable<Result<std::span<const std::uint8_t>>> BlockPipeline::frame(std::uint64_t index) {
  std::optional<Framed> got;
  if (!pending_.empty() && pending_.front().index == index) {
    auto handle = std::move(pending_.front().handle);
    pending_.pop_front();
    auto joined = co_await handle.join();
    if (!joined) co_return fail(ErrorKind::Internal, "a block preparation was dropped");
    got.emplace(std::move(*joined));
  } else {
    // Another block than the ones prepared (a resume moved the position):
    // no two preparations share a source.
    co_await drain();
    got.emplace(co_await prepare(runtime_, sources_[index % depth_], index));
  }
  if (!*got) {
    co_await drain();
    co_return fail(got->error());
  }
  // Block `index` keeps its buffer; the blocks after it take the others.
  std::uint64_t next = pending_.empty() ? index + 1 : pending_.back().index + 1;
  while (next < count_ && next < index + depth_) {
    pending_.push_back(Pending{next, runtime_->spawn(prepare(runtime_, sources_[next % depth_], next))});
    ++next;
  }
  co_return std::move(*got);
}

}  // namespace pn::sessions
