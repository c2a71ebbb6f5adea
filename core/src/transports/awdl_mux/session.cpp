#include "transports/awdl_mux/session.hpp"

#include <unistd.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "obs/log/log.hpp"
#include "transports/awdl_mux/dial_auth.hpp"
#include "transports/awdl_mux/frame.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::awdl_mux {

namespace asio = boost::asio;
using asio::ip::tcp;
using transports::LinkFrame;

namespace {

constexpr auto kLaneIo = asio::as_tuple(asio::use_awaitable);

// A second socket object on a duplicate of the descriptor: the writer pump
// owns it and shuts the connection's write direction with it, while the
// reader pump keeps the first.
std::optional<tcp::socket> write_half(tcp::socket& s) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  const int fd = ::dup(s.native_handle());
  if (fd < 0) return std::nullopt;
  tcp::socket w(s.get_executor());
  w.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return w;
}

asio::awaitable<void> lane_writer_pump(std::shared_ptr<LaneQueue> queue, tcp::socket socket) {
  for (;;) {
    auto buf = co_await queue->receive();
    if (!buf) break;
    if (buf->empty()) continue;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*buf), kLaneIo);
    if (ec || n == 0) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  queue->close_receiving();
}

asio::awaitable<void> lane_reader_pump(std::shared_ptr<AwdlMuxShared> s, std::uint16_t lane, tcp::socket socket) {
  std::vector<std::uint8_t> buf(kLaneReadChunk);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kLaneIo);
    if (ec || n == 0) break;
    auto sent = co_await s->link().send_frame(encode_lane_frame(lane, LaneOp::Data, std::span(buf).first(n)));
    if (!sent) co_return;  // the link is gone: no close, the entry stays until tear-down
  }
  s->remove_lane(lane);
  (void)co_await s->link().send_frame(encode_lane_frame(lane, LaneOp::Close, {}));
}

}  // namespace

AwdlMuxShared::AwdlMuxShared(std::weak_ptr<SafeRuntime> rt, std::shared_ptr<transports::PlatformLink> link,
                             BridgeRole role)
    : rt_(std::move(rt)), role_(std::move(role)), link_(std::move(link)) {}

Clock& AwdlMuxShared::clock() {
  auto rt = rt_.lock();
  return rt ? rt->clock() : *system_clock();
}

std::size_t AwdlMuxShared::lane_count() { return lanes_.lock()->size(); }

std::shared_ptr<LaneQueue> AwdlMuxShared::lane_queue(std::uint16_t lane) {
  auto g = lanes_.lock();
  auto it = g->find(lane);
  return it == g->end() ? nullptr : it->second;
}

void AwdlMuxShared::remove_lane(std::uint16_t lane) {
  std::shared_ptr<LaneQueue> gone;
  {
    auto g = lanes_.lock();
    auto it = g->find(lane);
    if (it == g->end()) return;
    gone = std::move(it->second);
    g->erase(it);
  }
  gone->close_sending();  // the writer pump drains it and shuts its direction
}

void AwdlMuxShared::start_lane(std::uint16_t lane, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto writer = write_half(socket);
  if (!writer) return;  // no descriptor to spare: the lane never starts
  auto queue = std::make_shared<LaneQueue>(kLaneQueueDepth);
  std::shared_ptr<LaneQueue> replaced;
  {
    // Under the lanes' lock, as the tear-down reads the flag: no lane is
    // added once the session is torn down.
    auto g = lanes_.lock();
    if (closed_.load()) return;
    auto& slot = (*g)[lane];
    replaced = std::exchange(slot, queue);
  }
  if (replaced) replaced->close_sending();
  spawn(lane_writer_pump(queue, std::move(*writer)));
  spawn(lane_reader_pump(shared_from_this(), lane, std::move(socket)));
}

void AwdlMuxShared::spawn(asio::awaitable<void> task) {
  auto rt = rt_.lock();
  if (!rt || closed_.load()) return;
  track_task(rt->spawn(std::move(task)));
}

void AwdlMuxShared::track_task(JoinHandle<void> task) {
  {
    auto g = tasks_.lock();
    if (!closed_.load()) {
      std::erase_if(*g, [](const JoinHandle<void>& t) { return t.is_finished(); });
      g->push_back(std::move(task));
      return;
    }
  }
  task.abort();
}

std::optional<std::uint16_t> AwdlMuxShared::take_lane_id() {
  auto g = lanes_.lock();
  if (g->size() >= 65536) return std::nullopt;
  for (;;) {
    const std::uint16_t id = next_lane_id.fetch_add(1);
    if (!g->contains(id)) return id;
  }
}

void AwdlMuxShared::arm_address(const tcp::endpoint& addr) { armed_.lock()->push_back(addr); }

void AwdlMuxShared::tear_down() {
  // The flag flips with the lanes taken, under their lock: whoever sees the
  // session closed sees no lane left in it.
  std::unordered_map<std::uint16_t, std::shared_ptr<LaneQueue>> lanes;
  {
    auto g = lanes_.lock();
    if (closed_.exchange(true)) return;
    lanes.swap(*g);
  }
  {
    auto g = armed_.lock();
    for (const auto& addr : *g) forget_dial_token(addr);
    g->clear();
  }
  for (auto& [id, q] : lanes) q->close_sending();
  std::vector<JoinHandle<void>> tasks;
  tasks.swap(*tasks_.lock());
  for (auto& t : tasks) t.abort();
}

asio::awaitable<void> lane_session_loop(std::shared_ptr<AwdlMuxShared> s) {
  std::optional<std::string> violation;
  for (;;) {
    auto got = co_await s->link().recv_frame();
    if (!got) {
      log::debug(kLog, "awdl frame pump died: {}", got.error().display());
      break;
    }
    if (!*got) break;  // end of stream
    auto frame = decode_lane_frame(**got);
    if (auto* r = std::get_if<LaneReject>(&frame)) {
      violation = std::string(r->why);
      break;
    }
    if (auto* open = std::get_if<LaneOpen>(&frame)) {
      const auto* serving = std::get_if<Serving>(&s->role());
      if (!serving) {
        violation = "a dialing bridge was asked to open a lane";
        break;
      }
      if (s->lane_count() >= kMaxLanes) {
        violation = "the peer opened more lanes than a session can need";
        break;
      }
      const auto& to = open->kind == EndpointKind::Control ? serving->control : serving->data;
      tcp::socket sock(co_await asio::this_coro::executor);
      auto [ec] = co_await sock.async_connect(to, kLaneIo);
      platform::posix::close_on_exec(sock);
      if (ec) {
        log::warn(kLog, "no local listener for an inbound {} lane: {}", endpoint_kind_text(open->kind), ec.message());
        (void)co_await s->link().send_frame(encode_lane_frame(open->lane, LaneOp::Close, {}));
        continue;
      }
      s->start_lane(open->lane, std::move(sock));
    } else if (auto* data = std::get_if<LaneData>(&frame)) {
      if (auto q = s->lane_queue(data->lane)) (void)co_await q->send(std::move(data->body));
    } else if (auto* close = std::get_if<LaneClose>(&frame)) {
      s->remove_lane(close->lane);
    }
  }
  if (violation) log::warn(kLog, "tearing the awdl bridge down: {}", *violation);
  s->tear_down();
}

std::shared_ptr<AwdlMuxShared> spawn_session(const std::shared_ptr<SafeRuntime>& rt,
                                             std::shared_ptr<transports::PlatformLink> link, BridgeRole role) {
  auto s = std::make_shared<AwdlMuxShared>(rt, std::move(link), std::move(role));
  s->spawn(lane_session_loop(s));
  return s;
}

}  // namespace pn::awdl_mux
