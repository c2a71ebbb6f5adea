// The streamed upload: frames are read one at a time from the connection
// into a small window of buffers. Each whole frame is opened and checked
// against its block hash on the blocking pool at once, several side by side;
// once every frame before it passed too, its plaintext is written to the
// partial file, also side by side; and one committer feeds the whole-file
// hash and counts the frames strictly in block order. The body is never
// held: memory stays at the window's frames.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <tuple>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "transports/lan/server/routes.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Frames in flight: read, being opened, being written and being committed,
// each of those on a frame of its own. What a frame spends in them together
// is about four reads' time at the pace the link allows, so four keep the
// connection reading.
constexpr std::size_t kWindow = 4;

// A one-frame body up to this size is committed without leaving the
// connection's thread (its write and sync take well under a millisecond).
constexpr std::size_t kCommitHereBytes = 256 * 1024 + 4 + crypto::aead::kTagLen;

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

asio::awaitable<FrameRead> read_frame(RequestBody& body, std::span<std::uint8_t> frame, std::uint32_t block_size) {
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

// A frame's buffer, laid out so that its plaintext (4 bytes in) starts on
// a page: the commit can then hand a large block to the disk directly.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t size) : size_(size) {
    void* p = nullptr;
    if (::posix_memalign(&p, kPage, kPage + size) != 0) throw std::bad_alloc();
    base_.reset(static_cast<std::uint8_t*>(p));
  }
  std::span<std::uint8_t> span() { return {base_.get() + kPage - 4, size_}; }
  std::uint8_t* data() { return base_.get() + kPage - 4; }

 private:
  static constexpr std::size_t kPage = 4096;
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> base_;
  std::size_t size_;
};

struct Slot {
  explicit Slot(std::size_t cap) : frame(cap) {}
  FrameBuffer frame;
  std::size_t size = 0;
  std::uint64_t index = 0;
  std::uint64_t offset = 0;  // where its plaintext goes in the partial file
  bool inline_open = false;  // the body's one frame: its commit opens and writes it, saving hops
  bool resent = false;       // committed before the stream began: skipped, neither opened nor written
  bool opened = false;       // its open job ended
  bool written = false;      // its write job ended (or it has none)
  bool ahead = false;        // that job wrote it
  bool dropped = false;      // a job never ran (the server is going away)
  Status checked;
  Status write_status;
  bool ready_to_commit() const { return inline_open || resent || (opened && written); }
};

// The window, touched only on the connection's strand; the jobs share it.
struct Window {
  explicit Window(asio::any_io_executor ex) : wake(std::move(ex), asio::steady_timer::time_point::max()) {}
  // Cancelled whenever a slot was read, opened, written or committed, or a side stopped.
  asio::steady_timer wake;
  std::deque<std::shared_ptr<Slot>> busy;  // read and not committed, in block order
  std::vector<std::shared_ptr<Slot>> spare;
  std::size_t jobs = 0;  // opens and writes running
  void notify() { wake.cancel(); }
  asio::awaitable<void> changed() { co_await wake.async_wait(asio::as_tuple(asio::use_awaitable)); }
  // The slot of block `index`, while it is in the window.
  Slot* slot_of(std::uint64_t index) {
    if (busy.empty() || index < busy.front()->index || index - busy.front()->index >= busy.size()) return nullptr;
    return busy[static_cast<std::size_t>(index - busy.front()->index)].get();
  }
};

enum class End : std::uint8_t { Reading, Body, Refused, Broken };

// How the sides of one stream stand.
struct Run {
  End end = End::Reading;
  std::string_view refusal;             // End::Refused
  std::optional<UploadRefusal> failed;  // a commit or the end refused
  bool dropped = false;
  bool finished = false;  // the last commit also ended the stream
  std::uint64_t read_to = 0;  // the block after the last one read
  bool stop() const { return failed || dropped; }
};

asio::awaitable<void> open_slot(std::shared_ptr<Window> w, std::shared_ptr<Slot> slot, ArmedStream a,
                                std::shared_ptr<Offload> offload) {
  std::function<void()> job = [&slot, &a] {
    slot->checked = a.opener->open(slot->index, std::span(slot->frame.data(), slot->size),
                                   slot->index + 1 == a.block_count);
  };
  const bool ran = co_await offload->run(job);
  slot->opened = true;
  slot->dropped = slot->dropped || !ran;
  --w->jobs;
  w->notify();
}

asio::awaitable<void> write_slot(std::shared_ptr<Window> w, std::shared_ptr<Slot> slot, ArmedStream a,
                                 std::shared_ptr<Offload> offload) {
  std::function<void()> job = [&slot, &a] {
    const std::size_t n = slot->size - 4 - crypto::aead::kTagLen;
    slot->write_status = a.writer->write(slot->offset, std::span<const std::uint8_t>(slot->frame.data() + 4, n));
  };
  const bool ran = co_await offload->run(job);
  slot->written = true;
  slot->ahead = ran;
  slot->dropped = slot->dropped || !ran;
  --w->jobs;
  w->notify();
}

// Whether a checked frame may go to the disk before its commit: only where
// the commit will take it (within its block and the declared size), so that
// nothing lands in the file the commit would refuse.
bool writable_ahead(const ArmedStream& a, const Slot& slot) {
  const std::uint64_t plain = slot.size - 4 - crypto::aead::kTagLen;
  return plain <= a.block_size && slot.offset + plain <= a.file->desc.size;
}

asio::awaitable<void> read_side(ServerContext& ctx, RequestBody& body, const ArmedStream& a, Window& w,
                                std::shared_ptr<Window> shared, Run& run, std::size_t frame_cap) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t index = a.start_index;
  std::uint64_t offset = a.start_offset;
  for (;;) {
    if (run.stop()) break;
    if (body.remaining() == 0) {
      run.end = End::Body;
      break;
    }
    while (!run.stop() && w.busy.size() >= kWindow) co_await w.changed();
    if (run.stop()) break;
    std::shared_ptr<Slot> slot;
    if (w.spare.empty()) {
      slot = std::make_shared<Slot>(frame_cap);
    } else {
      slot = std::move(w.spare.back());
      w.spare.pop_back();
    }
    const FrameRead r = co_await read_frame(body, slot->frame.span(), a.block_size);
    if (r.refusal) {
      run.end = End::Refused;
      run.refusal = *r.refusal;
      break;
    }
    if (r.broken) {
      run.end = End::Broken;
      break;
    }
    slot->size = r.size;
    slot->index = index++;
    slot->offset = offset;
    // The frame's length was checked against its block; the sealed part holds at least the tag.
    offset += r.size - 4 >= crypto::aead::kTagLen ? r.size - 4 - crypto::aead::kTagLen : 0;
    slot->opened = slot->written = slot->ahead = slot->dropped = false;
    slot->checked = Status{};
    slot->write_status = Status{};
    slot->resent = slot->index < a.committed_at_arm;
    slot->inline_open = !slot->resent && slot->index == a.start_index && body.remaining() == 0;
    // Without a writer every frame is written by its commit.
    slot->written = !a.writer;
    if (!slot->inline_open && !slot->resent) {
      ++w.jobs;
      asio::co_spawn(ex, open_slot(shared, slot, a, ctx.offload), asio::detached);
    }
    w.busy.push_back(std::move(slot));
    run.read_to = index;
    w.notify();
  }
  w.notify();
}

// Hands each opened frame to the disk once it and every frame before it
// passed their checks, several at once. From a frame that failed on, no
// frame is written ahead: each commit writes its own frame (or refuses it),
// so nothing lands in the file that a commit before it would refuse.
asio::awaitable<void> write_side(ServerContext& ctx, const ArmedStream& a, Window& w, std::shared_ptr<Window> shared,
                                 Run& run) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t next = a.start_index;
  bool ahead = true;
  while (!run.stop()) {
    Slot* slot = w.slot_of(next);
    if (!slot) {
      // Committed already, or not read yet; once the reading stopped nothing more comes.
      if (next < run.read_to) {
        ++next;
        continue;
      }
      if (run.end != End::Reading) break;
      co_await w.changed();
      continue;
    }
    if (ahead && !slot->inline_open && !slot->resent) {
      if (!slot->opened) {
        co_await w.changed();
        continue;
      }
      ahead = !slot->dropped && slot->checked && writable_ahead(a, *slot);
      if (ahead) {
        ++w.jobs;
        asio::co_spawn(ex, write_slot(shared, w.busy[static_cast<std::size_t>(next - w.busy.front()->index)], a,
                                      ctx.offload),
                       asio::detached);
        ++next;
        continue;
      }
    }
    slot->written = true;
    ++next;
    w.notify();
  }
  w.notify();
}

// Commits one frame on the blocking side and hands its events over; the
// body's last frame also ends the stream in the same job (the file is
// finalised when it is whole). Nothing when the job was dropped. A small
// body's one frame is committed on the connection's own thread: the
// connection waits for it whatever, and a hop to the pool and back costs two
// wake-ups for a job that lasts about one sync of a small file. A larger
// one goes to the pool: a worker held past its stand-in's delay hands its
// connections over, which costs more than the hop.
asio::awaitable<Step> commit(ServerContext& ctx, const UploadQuery& q, const ArmedStream& a, Slot& slot,
                             bool end_too) {
  Step step;
  std::function<void()> job = [&] {
    const std::span<std::uint8_t> frame(slot.frame.data(), slot.size);
    if (slot.inline_open) slot.checked = a.opener->open(slot.index, frame, slot.index + 1 == a.block_count);
    PendingEvents events;
    const WrittenAhead ahead{slot.offset, slot.write_status};
    step = ctx.registry->stream_frame(q.session_id, q.file_id, a, slot.index, frame, slot.checked, events,
                                      slot.ahead ? &ahead : nullptr);
    events.deliver();
    if (!*step || !end_too) return;
    PendingEvents ending;
    step = ctx.registry->stream_end(q.session_id, q.file_id, ending);
    ending.deliver();
  };
  if (slot.inline_open && end_too && slot.size <= kCommitHereBytes) {
    ctx.offload->run_here(job);
    co_return step;
  }
  if (!co_await ctx.offload->run(job)) co_return std::nullopt;
  co_return step;
}

asio::awaitable<void> commit_side(ServerContext& ctx, const UploadQuery& q, const ArmedStream& a, Window& w,
                                  Run& run) {
  for (;;) {
    // The next frame in block order once it is opened and written, or the
    // end of the frames once the reading stopped.
    while (!run.stop() && !(w.busy.empty() ? run.end != End::Reading : w.busy.front()->ready_to_commit()))
      co_await w.changed();
    if (run.stop() || w.busy.empty()) break;
    std::shared_ptr<Slot> slot = w.busy.front();
    if (slot->dropped) {
      run.dropped = true;
      break;
    }
    const bool end_too = run.end == End::Body && w.busy.size() == 1;
    Step step = co_await commit(ctx, q, a, *slot, end_too);
    if (!step) {
      run.dropped = true;
      break;
    }
    if (!*step) {
      run.failed = step->error();
      break;
    }
    w.busy.pop_front();
    w.spare.push_back(std::move(slot));
    run.finished = end_too;
    w.notify();
  }
  w.notify();
}

}  // namespace

void Offload::run_here(std::function<void()>& job) { async_runtime::run_blocking(job); }

asio::awaitable<std::optional<RouteReply>> stream_upload(const http::LanRequest& req, ServerContext& ctx,
                                                         RequestBody& body) {
  auto q = upload_query(req);
  if (!q) co_return closing("missing-params");
  std::optional<std::expected<ArmedStream, std::string>> armed;
  std::function<void()> arm_job = [&] {
    armed = ctx.registry->arm(q->session_id, q->file_id, q->token, q->offset, body.remaining());
  };
  // The connection waits for the arm whatever: it runs here.
  ctx.offload->run_here(arm_job);
  if (!*armed) co_return closing(armed->error());
  const Disarm disarm{ctx, *q};
  const ArmedStream& a = **armed;

  // Frames of at most a block, its header and its tag each, and never more
  // than the body holds; made as the frames come, at most the window's.
  const std::size_t frame_cap = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::uint64_t{a.block_size} + transfer::kFrameOverhead, std::max<std::uint64_t>(body.remaining(), 4)));
  auto window = std::make_shared<Window>(co_await asio::this_coro::executor);
  Run run;
  {
    auto reading = read_side(ctx, body, a, *window, window, run, frame_cap);
    auto committing = commit_side(ctx, *q, a, *window, run);
    if (a.writer) {
      auto writing = write_side(ctx, a, *window, window, run);
      auto all = std::move(reading) && std::move(writing) && std::move(committing);
      co_await std::move(all);
    } else {
      // One frame: its commit opens and writes it.
      auto both = std::move(reading) && std::move(committing);
      co_await std::move(both);
    }
  }
  // Opens and writes still running finish before the stream lets its file go.
  while (window->jobs > 0) co_await window->changed();

  if (run.dropped) co_return std::nullopt;
  if (run.failed) {
    log::debug(log_targets::wire_lan, {{"code", run.failed->code}, {"error", run.failed->message}},
               "a streamed upload was refused at a frame or at its end");
    co_return closing(run.failed->code);
  }
  if (run.end == End::Refused) co_return closing(run.refusal);
  if (run.end == End::Broken) co_return std::nullopt;
  if (run.finished) co_return RouteReply{200, {}, true};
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
