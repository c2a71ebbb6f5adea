#include "services/sessions/sender/block_pipeline.hpp"

#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::sessions {

Result<std::unique_ptr<BlockPipeline>> BlockPipeline::open(const OutgoingFile& file, const Id16& session_id,
                                                           const crypto::SecretKey32& file_key,
                                                           std::shared_ptr<SafeRuntime> runtime) {
  std::array<std::shared_ptr<transfer::FileFrameSource>, 2> sources;
  for (auto& slot : sources) {
    auto opened = transfer::FileFrameSource::open(file.path, file.desc, session_id, file_key);
    if (!opened) return fail(opened.error());
    slot = std::make_shared<transfer::FileFrameSource>(std::move(*opened));
  }
  if (sources[0]->stamp() != sources[1]->stamp())
    return fail(ErrorKind::Io, "source file changed during transfer ((len, mtime) ({}, {}) -> ({}, {}) at block 0)",
                sources[0]->stamp().first, sources[0]->stamp().second, sources[1]->stamp().first,
                sources[1]->stamp().second);
  return std::unique_ptr<BlockPipeline>(new BlockPipeline(std::move(sources), std::move(runtime)));
}

BlockPipeline::BlockPipeline(std::array<std::shared_ptr<transfer::FileFrameSource>, 2> sources,
                             std::shared_ptr<SafeRuntime> rt)
    : sources_(std::move(sources)), runtime_(std::move(rt)), count_(sources_[0]->file().block_hashes.size()) {}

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
  if (!pending_) co_return;
  auto handle = std::move(*pending_);
  pending_.reset();
  pending_index_.reset();
  co_await handle.join();
}

boost::asio::awaitable<Result<std::span<const std::uint8_t>>> BlockPipeline::frame(std::uint64_t index) {
  std::optional<Framed> got;
  if (pending_ && pending_index_ == index) {
    auto handle = std::move(*pending_);
    pending_.reset();
    pending_index_.reset();
    auto joined = co_await handle.join();
    if (!joined) co_return fail(ErrorKind::Internal, "a block preparation was dropped");
    got.emplace(std::move(*joined));
  } else {
    // Another block than the one prepared (a resume moved the position):
    // no two preparations share a source.
    co_await drain();
    got.emplace(co_await prepare(runtime_, sources_[index % 2], index));
  }
  if (!*got) co_return fail(got->error());
  if (index + 1 < count_) {
    pending_index_ = index + 1;
    pending_.emplace(runtime_->spawn(prepare(runtime_, sources_[(index + 1) % 2], index + 1)));
  }
  co_return std::move(*got);
}

}  // namespace pn::sessions
