// One side of a "server-p2p" WebRTC session against an independent peer
// (a browser in a black-box test), through the core session's WebRTC
// service as the program's rungs use it, its offer, answer and candidates as
// JSON control lines over one TCP connection to the test's relay:
// - offer: the offering side's data endpoint prepares one file and streams
//   it whole;
// - answer: the answering side's data-channel receiver over a handler that
//   grants one token per offered file and saves what each stream or upload
//   carries (the bodies of a stream's frames, one after the other) under a
//   folder, named by file id.
// Events go to standard output as JSON lines; the stack's diagnostic lines
// to standard error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "hex_args.hpp"
#include "tcp_line_transport.hpp"
#include "transfer/offered_files.hpp"
#include "session/webrtc/webrtc_service.hpp"
#include "transports/webrtc/gst_stack.hpp"
#include "transports/webrtc/peer.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace w = pn::transports::webrtc;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr auto kPerRequest = 60s;
constexpr std::size_t kReadChunk = 1 << 20;
// The longest frame body a stream may carry.
constexpr std::uint32_t kMaxFrameBody = 1 << 20;

// Formats the whole line first and writes it with one fwrite under the lock, so events from
// different threads do not mix. The flush lets a reader on a pipe see each event at once.
void emit(const ordered_json& event) {
  static std::mutex out;
  const std::string line = event.dump() + "\n";
  std::lock_guard lock(out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Takes a numeric address; names are not looked up. Splitting at the last colon leaves the colons
// of an IPv6 literal in the address part. Port 0 is refused, and 70000 fails in int_arg because it
// exceeds 16 bits.
std::optional<asio::ip::tcp::endpoint> parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(text.substr(0, colon), ec);
  auto port = pnctl::int_arg<std::uint16_t>(text.substr(colon + 1));
  if (ec || !port || *port == 0) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, *port);
}

// The core session's WebRTC service, as the program builds it, with TURN
// only from the environment (a tool has no start-up credential cache).
class EnvOnly final : public pn::webrtc_service::WebRtcContext {
 public:
  std::optional<w::CachedTurn> turn_credential() override { return std::nullopt; }
  std::optional<asio::ip::address_v4> lan_ipv4() override { return std::nullopt; }
};

std::shared_ptr<pn::webrtc_service::WebRtcService> service() {
  auto s = std::make_shared<pn::webrtc_service::WebRtcService>(std::make_shared<EnvOnly>(), pn::system_clock());
  s->start();
  return s;
}

// as_tuple delivers a connect error as a value, so it comes back as a failed Result instead of an
// exception. After success the transport owns the socket.
asio::awaitable<pn::Result<pn::ControlTransportHandle>> dial(asio::ip::tcp::endpoint at) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return pn::fail(pn::ErrorKind::Transport, "connect {}: {}", at.address().to_string(), ec.message());
  co_return std::make_shared<pnctl::TcpLineTransport>(std::move(socket));
}

// ---- offering side ----

class FileChunks final : public pn::ChunkSource {
 public:
  explicit FileChunks(const fs::path& path) : in_(path, std::ios::binary), buf_(kReadChunk) {}
  // Yields the next piece of the file, and nullopt at its end. The span points into buf_, so its
  // content holds only until the next call. The argument is unused: reading continues where the
  // last call stopped.
  asio::awaitable<pn::DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(std::uint64_t) override {
    in_.read(reinterpret_cast<char*>(buf_.data()), static_cast<std::streamsize>(buf_.size()));
    // The count decides, not the stream state, because a short last read also sets the fail bit. A
    // file of 2.5 MiB gives 1 MiB, 1 MiB and 0.5 MiB, and the fourth call finds 0 bytes.
    const auto got = static_cast<std::size_t>(in_.gcount());
    if (got == 0) {
      if (in_.bad()) co_return std::unexpected(pn::DataEndpointError::transport("read source file"));
      co_return std::optional<std::span<const std::uint8_t>>{};
    }
    co_return std::optional<std::span<const std::uint8_t>>{std::span<const std::uint8_t>(buf_.data(), got)};
  }

 private:
  std::ifstream in_;
  std::vector<std::uint8_t> buf_;
};

// The size is the count of bytes hashed, not what the file system reports, so size and hash
// describe the same content. The file id is random: offering one file twice gives two ids.
std::optional<pn::FileMeta> describe(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  pn::FileMeta f;
  f.file_name = path.filename().string();
  pn::crypto::Sha256 h;
  std::vector<std::uint8_t> buf(kReadChunk);
  // A short last read turns the stream false, and gcount() > 0 keeps that piece from being lost;
  // the read after it gets 0 bytes and ends the loop.
  while (in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    h.update(std::span<const std::uint8_t>(buf.data(), got));
    f.size += got;
  }
  f.sha256 = h.finish();
  if (!pn::crypto::fill_random(f.file_id)) return std::nullopt;
  return f;
}

// Describes the file before dialling, so an unreadable one fails without contact with the relay.
// Returns 0 only once the upload has succeeded; a failure on the way emits a "failed" event and
// gives 1.
asio::awaitable<int> run_offer(asio::ip::tcp::endpoint at, std::array<std::uint8_t, 16> sid, fs::path source) {
  auto meta = describe(source);
  if (!meta) {
    emit({{"event", "failed"}, {"error", "cannot read " + source.string()}});
    co_return 1;
  }
  auto link = co_await dial(at);
  if (!link) {
    emit({{"event", "failed"}, {"error", link.error().display()}});
    co_return 1;
  }
  auto webrtc = service();
  auto ep = co_await webrtc->open_rung(*link, sid, kPerRequest);
  if (!ep) {
    emit({{"event", "failed"}, {"error", ep.error().display()}});
    co_return 1;
  }
  auto endpoint = *ep;
  emit({{"event", "open"}, {"role", "offerer"}, {"path", std::string(endpoint->path_class())}});
  // From here on a failure sets rc instead of returning, so that the code still reaches close() at
  // the end.
  int rc = 0;
  auto prepared = co_await endpoint->prepare(sid, pn::SessionKeys64{}, {*meta});
  if (!prepared) {
    emit({{"event", "failed"}, {"error", prepared.error().display()}});
    rc = 1;
  } else {
    const auto id = pn::encoding::to_hex(meta->file_id);
    const auto token = prepared->tokens.find(id);
    emit({{"event", "prepared"}, {"fileId", id}, {"uploadStream", prepared->upload_stream}});
    if (token == prepared->tokens.end()) {
      emit({{"event", "failed"}, {"error", "no token for the file"}});
      rc = 1;
    } else {
      FileChunks chunks(source);
      auto sent = co_await endpoint->upload_stream(sid, meta->file_id, token->second, 0, meta->size, chunks);
      if (sent) {
        emit({{"event", "streamed"}, {"fileId", id}, {"bytes", meta->size}});
      } else {
        emit({{"event", "failed"}, {"error", sent.error().display()}});
        rc = 1;
      }
    }
  }
  co_await endpoint->close();
  co_return rc;
}

// ---- answering side ----

struct Grants {
  std::mutex lock;
  std::map<std::string, std::string> tokens;  // file id, lowercase hex -> token
};

// True only when the id was offered and the token is the latest one issued for it.
bool granted(Grants& g, const std::array<std::uint8_t, 16>& id, const std::string& token) {
  std::lock_guard l(g.lock);
  auto it = g.tokens.find(pn::encoding::to_hex(id));
  return it != g.tokens.end() && it->second == token;
}

// Writes one stream to its file. The closing event comes from the destructor, so it is sent
// however the stream ends, also when it is cut short; its byte and frame counts tell how much was
// accepted.
class FileSink final : public w::StreamSink {
 public:
  FileSink(fs::path path, std::string id) : path_(std::move(path)), id_(std::move(id)), out_(path_, std::ios::binary) {}
  ~FileSink() override {
    // Closed before the event goes out, so a reader who opens the path on that event does not miss
    // bytes still held in the stream's buffer.
    out_.close();
    emit({{"event", "stream-ended"}, {"fileId", id_}, {"path", path_.string()}, {"bytes", bytes_}, {"frames", frames_}});
  }
  asio::awaitable<w::DcAnswer> frame(std::span<const std::uint8_t> f) override {
    // The first 4 bytes of a frame are not file content: a frame of 1004 bytes adds 1000 to bytes_
    // and one to frames_.
    const auto body = f.subspan(4);
    out_.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    // The counters follow this check, so they cover accepted frames only. A failed ofstream stays
    // failed, so later frames are refused too.
    if (!out_) co_return std::unexpected(std::string("write failed"));
    bytes_ += body.size();
    ++frames_;
    co_return w::DcAnswer{};
  }

 private:
  // Must stay above out_, which the constructor opens from path_: members are initialised in order
  // of declaration.
  fs::path path_;
  std::string id_;
  std::ofstream out_;
  std::uint64_t bytes_ = 0;
  std::uint64_t frames_ = 0;
};

class SavingHandler final : public w::ReceiveRequestHandler {
 public:
  explicit SavingHandler(fs::path dir) : dir_(std::move(dir)) {}
  bool accepts_stream() override { return true; }

  asio::awaitable<std::expected<w::PrepareGrant, std::string>> prepare(pn::transfer::PrepareUploadBody body) override {
    if (auto limits = pn::transfer::check_prepare_limits(body.files); !limits) co_return std::unexpected(limits.error());
    auto files = pn::transfer::parse_offered_files(body.files);
    if (!files) co_return std::unexpected(files.error());
    w::PrepareGrant g{body.session_id, {}};
    // No co_await may be added while this lock is held: the coroutine could suspend with the mutex
    // taken and resume on another thread.
    std::lock_guard l(grants_.lock);
    for (const auto& f : *files) {
      std::array<std::uint8_t, 16> raw{};
      if (!pn::crypto::fill_random(raw)) co_return std::unexpected(std::string("no randomness"));
      const auto id = pn::encoding::to_hex(f.file_id);
      // The same token goes into the answer and into grants_, as 32 hex digits for 16 random
      // bytes. If the id comes up again in a later prepare, the new token replaces the old one.
      g.tokens[id] = grants_.tokens[id] = pn::encoding::to_hex(raw);
    }
    emit({{"event", "prepared"}, {"sessionId", body.session_id}, {"files", files->size()}});
    co_return g;
  }

  // Handles a file that arrives in one payload. The names given in the offer have no influence on
  // the path, and a second upload with the same id overwrites the first.
  asio::awaitable<w::DcAnswer> upload(std::array<std::uint8_t, 16> file_id, std::string token, std::uint64_t,
                                      std::span<const std::uint8_t> payload) override {
    if (!granted(grants_, file_id, token)) co_return std::unexpected(std::string("unknown upload token"));
    const auto id = pn::encoding::to_hex(file_id);
    const auto path = dir_ / id;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    if (!out) co_return std::unexpected(std::string("write failed"));
    emit({{"event", "uploaded"}, {"fileId", id}, {"path", path.string()}, {"bytes", payload.size()}});
    co_return w::DcAnswer{};
  }

  asio::awaitable<std::expected<w::StreamGrant, std::string>> stream_begin(std::array<std::uint8_t, 16> file_id,
                                                                           std::string token, std::uint64_t) override {
    if (!granted(grants_, file_id, token)) co_return std::unexpected(std::string("unknown upload token"));
    const auto id = pn::encoding::to_hex(file_id);
    // Constructing the sink creates or truncates the file right away, so a stream that ends
    // without a frame leaves an empty one.
    co_return w::StreamGrant{kMaxFrameBody, std::make_unique<FileSink>(dir_ / id, id)};
  }

 private:
  fs::path dir_;
  Grants grants_;
};

// Set once standard input reaches its end (the test is done with us).
// An input that cannot be watched (a regular file, none at all) leaves the
// other two ends.
asio::awaitable<void> watch_stdin(std::shared_ptr<std::atomic<bool>> ended) {
  // Works on a duplicate, because the stream descriptor closes what it holds when destroyed;
  // standard input itself stays open.
  const int fd = ::dup(STDIN_FILENO);
  if (fd < 0) co_return;
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  in.assign(fd, ec);
  // A failed assign does not take the descriptor over, so it is closed here.
  if (ec) {
    ::close(fd);
    co_return;
  }
  std::array<char, 256> buf{};
  for (;;) {
    auto [read_ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
  }
  ended->store(true);
}

// Once the session is open, checks every 100 ms whether standard input has ended, the receiver has
// finished or the limit has passed. It returns 0 whichever comes first, even if no file arrived;
// the events tell what did.
asio::awaitable<int> run_answer(asio::ip::tcp::endpoint at, std::array<std::uint8_t, 16> sid, fs::path dir,
                                std::chrono::seconds limit) {
  auto link = co_await dial(at);
  if (!link) {
    emit({{"event", "failed"}, {"error", link.error().display()}});
    co_return 1;
  }
  auto webrtc = service();
  auto peer = co_await webrtc->answer(sid, *link, std::make_shared<SavingHandler>(dir));
  if (!peer) {
    emit({{"event", "failed"}, {"error", peer.error().display()}});
    co_return 1;
  }
  emit({{"event", "open"}, {"role", "answerer"}});
  // Shared with the detached watcher, which may outlive this coroutine.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_stdin(ended), asio::detached);
  asio::steady_timer tick(ex);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended->load() && !(*peer)->receiver_finished() && std::chrono::steady_clock::now() < until) {
    tick.expires_after(100ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const auto& c = (*peer)->counters();
  emit({{"event", "closed"}, {"uploads", c->uploads.load()}, {"streamBegins", c->stream_begins.load()}});
  co_await (*peer)->close();
  co_return 0;
}

}  // namespace

PNCTL_COMMAND(cmd_webrtc_peer, "webrtc-peer",
              "offer <relay-host:port> <session-id-hex> <file> | answer <relay-host:port> <session-id-hex> <folder> "
              "[seconds] : one side of a \"server-p2p\" WebRTC session signalled over JSON control lines to a relay; "
              "the offerer streams <file>, the answerer saves what arrives under <folder> until standard input ends, "
              "the channel closes or [seconds] (default 300) pass") {
  if (args.size() < 4 || args.size() > 5) return pnctl::usage_error("webrtc-peer takes four or five arguments");
  const bool offer = args[0] == "offer";
  if (!offer && args[0] != "answer") return pnctl::usage_error("webrtc-peer: offer or answer, not {}", args[0]);
  auto at = parse_endpoint(args[1]);
  auto sid = pnctl::hex_arg_n<16>(args[2]);
  if (!at || !sid) return pnctl::usage_error("bad relay address or session id");
  std::chrono::seconds limit = 300s;
  if (args.size() == 5) {
    if (offer) return pnctl::usage_error("webrtc-peer offer takes no time limit");
    auto s = pnctl::int_arg<std::uint32_t>(args[4]);
    if (!s || *s == 0) return pnctl::usage_error("bad time limit");
    limit = std::chrono::seconds(*s);
  }
  const fs::path path = args[3];
  std::error_code ec;
  // With ec these tests report a file system error as false instead of throwing, so it ends as a
  // usage error.
  if (!offer && !fs::is_directory(path, ec)) return pnctl::usage_error("{} is no folder", path.string());
  if (offer && !fs::is_regular_file(path, ec)) return pnctl::usage_error("{} is no file", path.string());
  w::warm_gst_stack();

  asio::io_context io;
  // Stays empty if run_for gives up first. That bound is the limit plus 120 s: 420 s for an offer
  // or by default, 130 s for a limit of 10.
  std::optional<int> rc;
  auto body = offer ? run_offer(*at, *sid, path) : run_answer(*at, *sid, path, limit);
  // Runs when the coroutine finishes; an exception rethrown here leaves through run_for. The
  // stop() is needed because watch_stdin may still be waiting for input and would keep run_for
  // going until its time is up.
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, int r) {
    if (e) std::rethrow_exception(e);
    rc = r;
    io.stop();
  });
  // Bounded: the session's own limits end it long before this.
  io.run_for(limit + 120s);
  if (!rc) {
    fmt::print(stderr, "pnctl: webrtc-peer: no result in time\n");
    return 1;
  }
  return *rc;
}
