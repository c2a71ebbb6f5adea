// The streamed upload: frames are read one at a time from the connection and
// each is ingested as soon as it is whole, so the body is never held. While
// one frame is taken in on the blocking side, the next one is read into a
// second buffer: the connection and the disk work overlap.

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "transports/lan/server/routes.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "pn::wire::lan";

RouteReply closing(std::string_view code) { return {status_of(code), error_body(code), false}; }

struct Disarm {
  ServerContext& ctx;
  const UploadQuery& q;
  ~Disarm() { ctx.registry->disarm(q.session_id, q.file_id); }
};

// One frame read from the body: its size, the code it is refused with, or a
// broken connection.
struct FrameRead {
  std::size_t size = 0;
  std::optional<std::string_view> refusal;
  bool broken = false;
};

asio::awaitable<FrameRead> read_frame(RequestBody& body, std::vector<std::uint8_t>& frame, std::uint32_t block_size) {
  if (body.remaining() < 4) co_return FrameRead{0, "truncated-frame-header", false};
  if (!co_await body.read_exact(std::span(frame.data(), 4))) co_return FrameRead{0, std::nullopt, true};
  const std::uint64_t n = static_cast<std::uint64_t>(frame[0]) << 24 | static_cast<std::uint64_t>(frame[1]) << 16 |
                          static_cast<std::uint64_t>(frame[2]) << 8 | static_cast<std::uint64_t>(frame[3]);
  if (n == 0 || n > std::uint64_t{block_size} + 16 || n > body.remaining())
    co_return FrameRead{0, "truncated-frame-header", false};
  if (!co_await body.read_exact(std::span(frame.data() + 4, static_cast<std::size_t>(n))))
    co_return FrameRead{0, std::nullopt, true};
  co_return FrameRead{static_cast<std::size_t>(n + 4), std::nullopt, false};
}

using Step = std::optional<std::expected<void, UploadRefusal>>;

// Opens, checks and writes one frame on the blocking side, then hands its
// events over; the body's last frame also ends the stream in the same job
// (the file is finalised when it is whole). Nothing when the job was
// dropped (the server is going away).
asio::awaitable<Step> take_in(ServerContext& ctx, const UploadQuery& q, const ArmedStream& a, std::uint64_t index,
                              std::span<const std::uint8_t> whole, bool last_of_body) {
  Step step;
  std::function<void()> job = [&] {
    PendingEvents events;
    step = ctx.registry->stream_frame(q.session_id, q.file_id, a, index, whole, events);
    events.deliver();
    if (!*step || !last_of_body) return;
    PendingEvents ending;
    step = ctx.registry->stream_end(q.session_id, q.file_id, ending);
    ending.deliver();
  };
  if (!co_await ctx.offload->run(job)) co_return std::nullopt;
  co_return step;
}

}  // namespace

asio::awaitable<std::optional<RouteReply>> stream_upload(const http::LanRequest& req, ServerContext& ctx,
                                                         RequestBody& body) {
  auto q = upload_query(req);
  if (!q) co_return closing("missing-params");
  std::optional<std::expected<ArmedStream, std::string>> armed;
  std::function<void()> arm_job = [&] { armed = ctx.registry->arm(q->session_id, q->file_id, q->token, q->offset); };
  if (!co_await ctx.offload->run(arm_job) || !armed) {
    // The claim may have been taken before the job was dropped.
    ctx.registry->disarm(q->session_id, q->file_id);
    co_return std::nullopt;
  }
  if (!*armed) co_return closing(armed->error());
  const Disarm disarm{ctx, *q};
  const ArmedStream& a = **armed;

  // Two frames of at most a block, its header and its tag each, and never
  // more than the body holds; the second is only made once a second frame
  // comes.
  const std::size_t frame_cap = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::uint64_t{a.block_size} + transfer::kFrameOverhead, std::max<std::uint64_t>(body.remaining(), 4)));
  std::array<std::vector<std::uint8_t>, 2> frames;
  frames[0].resize(frame_cap);
  std::uint64_t index = a.start_index;
  // The frame read and not yet taken in: its buffer and size.
  std::optional<std::pair<std::size_t, std::size_t>> pending;
  for (;;) {
    if (!pending) {
      if (body.remaining() == 0) break;
      const FrameRead r = co_await read_frame(body, frames[0], a.block_size);
      if (r.refusal) co_return closing(*r.refusal);
      if (r.broken) co_return std::nullopt;
      pending.emplace(0, r.size);
      continue;
    }
    const auto [slot, size] = *pending;
    pending.reset();
    const std::span<const std::uint8_t> whole(frames[slot].data(), size);
    Step step;
    std::optional<FrameRead> next;
    if (body.remaining() > 0) {
      auto& other = frames[slot ^ 1];
      if (other.size() < frame_cap) other.resize(frame_cap);
      // Both run to their end: the job reads its frame until it returns.
      auto [taken, read] =
          co_await (take_in(ctx, *q, a, index, whole, false) && read_frame(body, other, a.block_size));
      step = std::move(taken);
      next = read;
    } else {
      step = co_await take_in(ctx, *q, a, index, whole, true);
    }
    if (!step) co_return std::nullopt;
    if (!*step) {
      log::debug(kLog, {{"code", step->error().code}, {"error", step->error().message}},
                 "a streamed upload was refused at a frame or at its end");
      co_return closing(step->error().code);
    }
    if (!next) co_return RouteReply{200, {}, true};  // the last frame, and the stream's end with it
    ++index;
    if (next->refusal) co_return closing(*next->refusal);
    if (next->broken) co_return std::nullopt;
    pending.emplace(slot ^ 1, next->size);
  }
  // A body without frames: the end alone (a file whose blocks are all in).
  std::optional<std::expected<void, UploadRefusal>> end;
  std::function<void()> end_job = [&] {
    PendingEvents events;
    end = ctx.registry->stream_end(q->session_id, q->file_id, events);
    events.deliver();
  };
  if (!co_await ctx.offload->run(end_job) || !end) co_return std::nullopt;
  if (!*end) co_return closing(end->error().code);
  co_return RouteReply{200, {}, true};
}

}  // namespace pn::transports::lan
