// Fuzzes the lane multiplexer session with a sequence of link messages: the
// first byte picks the role (even: serving, odd: dialing), then each message
// is a 2-byte big-endian length and that many bytes. A serving session's
// Control lanes reach a loopback listener that echoes every byte back (so
// the lanes pump both ways), its Data lanes a port where nothing listens.
// Beyond crashes, leaks and sanitizer reports:
// - the session stops reading at the first message it must refuse (one the
//   decoder rejects, an open on a dialing session, an open past eight live
//   lanes) and tears itself down, and reads every message before that;
// - it ends by itself once the link ends, with no lane left;
// - every frame it sends decodes, and is a data frame of at most one read
//   of a lane's socket or a close without a body, never an open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async_runtime/safe_runtime.hpp"
#include "transports/awdl_mux/frame.hpp"
#include "transports/awdl_mux/session.hpp"

namespace {

namespace asio = boost::asio;
namespace m = pn::awdl_mux;
using asio::ip::tcp;
using pn::transports::LinkFrame;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "lane_session_fuzz: %s\n", what);
  std::abort();
}

// The link: the input's messages, then its end; what the session sends is kept.
class ScriptLink final : public pn::transports::PlatformLink {
 public:
  explicit ScriptLink(std::deque<LinkFrame> in) : in_(std::move(in)) {}
  asio::awaitable<pn::Result<void>> send_frame(LinkFrame frame) override {
    std::lock_guard lock(mutex_);
    out_.push_back(std::move(frame));
    co_return pn::Result<void>{};
  }
  asio::awaitable<pn::Result<std::optional<LinkFrame>>> recv_frame() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (in_.empty()) co_return std::optional<LinkFrame>{};
    LinkFrame next = std::move(in_.front());
    in_.pop_front();
    co_return std::optional<LinkFrame>(std::move(next));
  }
  void close() override {}

  std::size_t reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<LinkFrame> sent() {
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  std::mutex mutex_;
  std::deque<LinkFrame> in_;
  std::vector<LinkFrame> out_;
  std::size_t reads_ = 0;
};

asio::awaitable<void> echo(tcp::socket s) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), echo(std::move(s)), asio::detached);
  }
}

// The process-wide pieces: a runtime, the echoing listener, a refused port.
struct World {
  std::shared_ptr<pn::SafeRuntime> rt;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint control, data;
  std::thread runner;

  World() {
    auto built = pn::SafeRuntime::build(pn::RuntimeOptions{});
    require(built.has_value(), "no runtime");
    rt = *built;
    const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    acceptor.open(any.protocol());
    acceptor.bind(any);
    acceptor.listen();
    control = acceptor.local_endpoint();
    tcp::acceptor refused(io);
    refused.open(any.protocol());
    refused.bind(any);
    data = refused.local_endpoint();  // closed again below: nothing listens there
    refused.close();
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);
    runner = std::thread([this] { io.run(); });
    runner.detach();
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// What the session must make of its messages, in order: the lanes it holds
// (a Control open makes one, a Data open finds no listener, a close ends
// one) and whether a message ends the session.
struct Model {
  bool dialing = false;
  std::set<std::uint16_t> lanes;
  bool refuses(const m::DecodedLaneFrame& f) {
    if (std::holds_alternative<m::LaneReject>(f)) return true;
    if (auto* o = std::get_if<m::LaneOpen>(&f)) {
      if (dialing || lanes.size() >= m::kMaxLanes) return true;
      if (o->kind == m::EndpointKind::Control) lanes.insert(o->lane);
    } else if (auto* c = std::get_if<m::LaneClose>(&f)) {
      lanes.erase(c->lane);
    }
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& w = world();
  const bool dialing = data[0] & 1;
  Model model{dialing, {}};
  std::deque<LinkFrame> frames;
  std::optional<std::size_t> first_refused;  // index of the first message it must refuse
  for (std::size_t at = 1; at + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    LinkFrame f(data + at + 2, data + at + 2 + n);
    if (!first_refused && model.refuses(m::decode_lane_frame(f))) first_refused = frames.size();
    frames.push_back(std::move(f));
    at += 2 + n;
  }
  const std::size_t count = frames.size();
  auto link = std::make_shared<ScriptLink>(std::move(frames));
  m::BridgeRole role = m::Serving{w.control, w.data};
  if (dialing) role = m::Dialing{};
  auto session = m::spawn_session(w.rt, link, role);

  // The loop ends once the link does (or at a refusal); bounded, so a
  // session that never ends is a hang the fuzzer reports.
  for (int i = 0; i < 4000 && !session->closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  require(session->closed(), "the session did not end with its link");
  require(session->lane_count() == 0, "a lane outlived the session");
  // Each message was read once, and none after the first refused one.
  if (first_refused)
    require(link->reads() == *first_refused + 1, "the session read on past a message it had to refuse");
  else
    require(link->reads() == count + 1, "the session stopped reading before the link ended");

  for (const auto& f : link->sent()) {
    auto got = m::decode_lane_frame(f);
    require(!std::holds_alternative<m::LaneReject>(got), "the session sent a frame that does not decode");
    require(!std::holds_alternative<m::LaneOpen>(got), "a session opened a lane towards its peer unasked");
    if (auto* d = std::get_if<m::LaneData>(&got)) require(d->body.size() <= m::kLaneReadChunk, "a data frame over one read");
    if (std::holds_alternative<m::LaneClose>(got)) require(f.size() == m::kLaneHeader, "a close with a body");
  }
  return 0;
}
