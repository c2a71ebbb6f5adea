// The streamed upload: frames are read one at a time from the connection and
// each is ingested as soon as it is whole, so the body is never held.

#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "transports/lan/server/routes.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "pn::wire::lan";

RouteReply closing(std::string_view code) { return {status_of(code), error_body(code), false}; }

struct Disarm {
  ServerContext& ctx;
  const UploadQuery& q;
  ~Disarm() { ctx.registry->disarm(q.session_id, q.file_id); }
};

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

  // One frame at most: its header, the sealed block and its tag.
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(a.block_size) + transfer::kFrameOverhead);
  std::uint64_t index = a.start_index;
  while (body.remaining() > 0) {
    if (body.remaining() < 4) co_return closing("truncated-frame-header");
    if (!co_await body.read_exact(std::span(frame.data(), 4))) co_return std::nullopt;
    const std::uint64_t n = static_cast<std::uint64_t>(frame[0]) << 24 | static_cast<std::uint64_t>(frame[1]) << 16 |
                            static_cast<std::uint64_t>(frame[2]) << 8 | static_cast<std::uint64_t>(frame[3]);
    if (n == 0 || n > std::uint64_t{a.block_size} + 16 || n > body.remaining())
      co_return closing("truncated-frame-header");
    if (!co_await body.read_exact(std::span(frame.data() + 4, static_cast<std::size_t>(n)))) co_return std::nullopt;
    std::optional<std::expected<void, UploadRefusal>> step;
    const std::span<const std::uint8_t> whole(frame.data(), static_cast<std::size_t>(n + 4));
    std::function<void()> job = [&] {
      PendingEvents events;
      step = ctx.registry->stream_frame(q->session_id, q->file_id, a, index, whole, events);
      events.deliver();
    };
    if (!co_await ctx.offload->run(job) || !step) co_return std::nullopt;
    if (!*step) {
      log::debug(kLog, {{"code", step->error().code}, {"error", step->error().message}},
                 "a streamed upload was refused at a frame");
      co_return closing(step->error().code);
    }
    ++index;
  }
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
