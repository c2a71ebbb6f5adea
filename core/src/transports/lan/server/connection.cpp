#include "transports/lan/server/connection.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <variant>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "transports/lan/server/routes.hpp"
#include "transports/lan/tls_pipe.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace asio::experimental::awaitable_operators;
using TlsStream = TlsPipe;

namespace {

// A read of up to `into.size()` bytes within `limit`: the count (0 at the end
// of the stream) or the failure text.
asio::awaitable<std::expected<std::size_t, std::string>> read_some_within(TlsStream& tls, Clock& clock,
                                                                          std::span<std::uint8_t> into,
                                                                          std::chrono::seconds limit,
                                                                          std::string_view stall_text) {
  auto read = tls.read_some(asio::buffer(into.data(), into.size()));
  auto timer = clock.sleep_for(limit);
  auto first = co_await (std::move(read) || std::move(timer));
  if (first.index() == 1) co_return std::unexpected(std::string(stall_text));
  auto [ec, n] = std::get<0>(first);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

// Ends once `last_byte_ms` lies the read limit behind; a cancel ends it too.
asio::awaitable<void> stall_watch(Clock& clock, const std::int64_t& last_byte_ms) {
  const std::int64_t limit = std::chrono::milliseconds(http::kReadLimit).count();
  for (;;) {
    const std::int64_t idle = clock.monotonic_ms() - last_byte_ms;
    if (idle >= limit) co_return;
    if (!co_await clock.sleep_for(std::chrono::milliseconds(limit - idle))) {
      // Cancelled: the read ended first. Wait no longer.
      co_return;
    }
  }
}

// All of `into`, noting when each piece came.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_all(TlsStream& tls, Clock& clock,
                                                                             std::span<std::uint8_t> into,
                                                                             std::int64_t& last_byte_ms) {
  co_return co_await tls.read(asio::buffer(into.data(), into.size()),
                              [&clock, &last_byte_ms] { last_byte_ms = clock.monotonic_ms(); });
}

asio::awaitable<bool> write_all_within(TlsStream& tls, Clock& clock, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), http::kWriteChunk);
    auto write = tls.write(asio::buffer(bytes.data(), n));
    auto timer = clock.sleep_for(http::kReadLimit);
    auto first = co_await (std::move(write) || std::move(timer));
    if (first.index() == 1) co_return false;  // "data write stalled"
    if (std::get<0>(std::get<0>(first))) co_return false;
    bytes = bytes.subspan(n);
  }
  co_return true;
}

// A socket closed with bytes still unread in it sends a reset, and the reset
// throws away what the peer had not read yet: the answer to a refused
// request whose body still comes. So such a close lingers: it reads and drops
// what comes (the records unopened) until the peer ends its side, no byte
// came for a while, the body and its records' overhead are in, or the time
// is up. A newcomer at the cap may take the slot meanwhile.
constexpr std::uint64_t kLingerBodyBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kLingerIdle{5};
constexpr std::chrono::seconds kLingerTotal{30};

asio::awaitable<void> drain_unread(tcp::socket& socket, Clock& clock, std::uint64_t unread) {
  const std::uint64_t body = std::min(unread, kLingerBodyBytes);
  // A TLS record adds at most a few dozen bytes to a piece of at least a few
  // bytes; an eighth more and a margin holds them for any sane record size.
  const std::uint64_t cap = body + body / 8 + 65'536;
  const std::int64_t until = clock.monotonic_ms() + std::chrono::milliseconds(kLingerTotal).count();
  std::vector<std::uint8_t> scratch(65'536);
  std::uint64_t drained = 0;
  while (drained < cap) {
    const std::int64_t left = until - clock.monotonic_ms();
    if (left <= 0) break;
    auto read = socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    auto timer = clock.sleep_for(std::min(std::chrono::milliseconds(kLingerIdle), std::chrono::milliseconds(left)));
    auto first = co_await (std::move(read) || std::move(timer));
    if (first.index() == 1) break;
    auto [ec, n] = std::get<0>(first);
    if (ec || n == 0) break;
    drained += n;
  }
}

// Sends the close alert without waiting for the peer's, then ends our
// sending side; `unread` body bytes the peer may still send are let in
// before the socket closes.
asio::awaitable<void> shut_down(TlsStream& tls, Clock& clock, std::uint64_t unread) {
  ::SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
  auto alert = tls.shutdown();
  auto timer = clock.sleep_for(http::kReadLimit);
  co_await (std::move(alert) || std::move(timer));
  boost::system::error_code ignored;
  tls.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread > 0) co_await drain_unread(tls.lowest_layer(), clock, unread);
  tls.lowest_layer().close(ignored);
}

// The rest of a streamed request's body: first the bytes that came with the
// head, then the connection.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(TlsStream& tls, Clock& clock, std::vector<std::uint8_t> early, std::uint64_t length)
      : tls_(tls), clock_(clock), early_(std::move(early)), remaining_(length) {}

  std::uint64_t remaining() const override { return remaining_; }

  asio::awaitable<Status> read_exact(std::span<std::uint8_t> into) override {
    if (into.size() > remaining_) co_return fail(ErrorKind::InvalidArgument, "read past the declared body");
    std::size_t filled = 0;
    if (early_pos_ < early_.size()) {
      const std::size_t n = std::min(into.size(), early_.size() - early_pos_);
      std::memcpy(into.data(), early_.data() + early_pos_, n);
      early_pos_ += n;
      filled = n;
      if (early_pos_ == early_.size()) std::vector<std::uint8_t>().swap(early_);
      if (early_.empty()) early_pos_ = 0;
    }
    if (filled < into.size()) {
      // One read of the whole rest and one watch of it, not a timer raced
      // against every TLS record: the read fails once no byte came within
      // the limit, however long the whole takes.
      std::int64_t last_byte_ms = clock_.monotonic_ms();
      auto rest = into.subspan(filled);
      auto read = read_all(tls_, clock_, rest, last_byte_ms);
      auto watch = stall_watch(clock_, last_byte_ms);
      auto race = std::move(read) || std::move(watch);
      auto first = co_await std::move(race);
      if (first.index() == 1) co_return fail(ErrorKind::Transport, "data read stalled");
      auto [ec, n] = std::get<0>(first);
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return fail(ErrorKind::Transport, "early eof");
      if (ec) co_return fail(ErrorKind::Transport, "{}", ec.message());
      if (n != rest.size()) co_return fail(ErrorKind::Transport, "early eof");
    }
    remaining_ -= into.size();
    co_return Status{};
  }

 private:
  TlsStream& tls_;
  Clock& clock_;
  std::vector<std::uint8_t> early_;
  std::size_t early_pos_ = 0;
  std::uint64_t remaining_;
};

struct ReadRequest {
  http::LanRequest request;
  std::vector<std::uint8_t> early;  // the body bytes that came with the head
};

// One request head, or why the connection ends (an empty text: the peer
// closed an idle connection). The body is read apart, once it is known to
// be wanted.
asio::awaitable<std::expected<ReadRequest, std::string>> read_head(TlsStream& tls, Clock& clock, bool first) {
  std::vector<std::uint8_t> buf;
  buf.reserve(http::kHeaderBufferStart);
  std::size_t head_end = std::string_view::npos;
  std::size_t searched = 0;
  for (;;) {
    const auto limit = !buf.empty() ? http::kReadLimit : first ? http::kFirstRequestLimit : http::kIdleLimit;
    const std::size_t had = buf.size();
    buf.resize(had + http::kReadSize);
    auto got = co_await read_some_within(tls, clock, std::span(buf.data() + had, http::kReadSize), limit,
                                         "request header stalled");
    if (!got) co_return std::unexpected(got.error());
    buf.resize(had + *got);
    if (*got == 0) co_return std::unexpected(had == 0 ? std::string{} : std::string("partial header"));
    const std::string_view view(reinterpret_cast<const char*>(buf.data()), buf.size());
    head_end = view.find("\r\n\r\n", searched);
    if (head_end != std::string_view::npos) break;
    if (buf.size() > http::kMaxHeaderBytes) co_return std::unexpected(std::string("header too large"));
    searched = buf.size() > 3 ? buf.size() - 3 : 0;
  }
  auto parsed = http::parse_request_head(std::string_view(reinterpret_cast<const char*>(buf.data()), head_end));
  if (!parsed) co_return std::unexpected(parsed.error().message());
  ReadRequest out{std::move(*parsed), {}};
  const std::size_t body_at = head_end + 4;
  const std::uint64_t early = std::min<std::uint64_t>(buf.size() - body_at, out.request.content_length);
  out.early.assign(buf.begin() + static_cast<std::ptrdiff_t>(body_at),
                   buf.begin() + static_cast<std::ptrdiff_t>(body_at + early));
  co_return out;
}

// The rest of a buffered body after its early bytes; kept in the request
// when `keep`, else read and dropped.
asio::awaitable<std::expected<void, std::string>> read_body(TlsStream& tls, Clock& clock, ReadRequest& read,
                                                            bool keep, ConnectionSlot& slot) {
  http::LanRequest& req = read.request;
  const auto want = static_cast<std::size_t>(req.content_length);
  std::vector<std::uint8_t>& body = req.body;
  body = std::move(read.early);
  std::size_t held = body.size();
  if (keep && body.size() < want) body.reserve(want);
  std::array<std::uint8_t, http::kReadSize> scratch{};
  while (held < want) {
    std::span<std::uint8_t> into(scratch);
    if (keep) {
      body.resize(held + http::kReadSize);
      into = std::span(body.data() + held, http::kReadSize);
    }
    auto got = co_await read_some_within(tls, clock, into, http::kReadLimit, "request body stalled");
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(std::string("short body"));
    held += *got;
    slot.body_bytes(*got, clock.monotonic_ms());
    if (keep) body.resize(held);
  }
  if (keep) {
    body.resize(want);
  } else {
    std::vector<std::uint8_t>().swap(body);
  }
  co_return std::expected<void, std::string>{};
}

// Holds a buffered body's share of the budget until the request is answered.
struct BudgetHold {
  BodyBudget* budget = nullptr;
  std::uint64_t bytes = 0;
  ~BudgetHold() {
    if (budget != nullptr) budget->give_back(bytes);
  }
};

}  // namespace

asio::awaitable<void> serve_lan_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<ServerContext> ctx,
                                           std::shared_ptr<ConnectionSlot> slot) {
  Clock& clock = *ctx->clock;
  TlsStream tls(std::move(socket), *ctx->tls);
  // A shed from the accept loop closes the socket on this connection's
  // strand, and only while this frame lives.
  auto alive = std::make_shared<bool>(true);
  {
    auto executor = co_await asio::this_coro::executor;
    std::weak_ptr<bool> weak = alive;
    TlsStream* stream = &tls;
    slot->set_closer([executor, weak, stream] {
      asio::post(executor, [weak, stream] {
        if (!weak.lock()) return;
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
      });
    });
  }
  {
    auto handshake = tls.handshake(ssl::stream_base::server);
    auto timer = clock.sleep_for(http::kHandshakeLimit);
    auto first = co_await (std::move(handshake) || std::move(timer));
    if (first.index() == 1 || std::get<0>(std::get<0>(first))) {
      boost::system::error_code ignored;
      tls.lowest_layer().close(ignored);
      co_return;
    }
  }
  bool first_request = true;
  // Body bytes of the last answered request still on the wire.
  std::uint64_t unread = 0;
  for (;;) {
    slot->reading(clock.monotonic_ms());
    auto read = co_await read_head(tls, clock, first_request);
    first_request = false;
    if (!read) {
      if (!read.error().empty() && !slot->shed())
        log::debug(log_targets::wire_lan, {{"error", read.error()}},
                   "a data-plane request could not be read; the connection is closed");
      break;
    }
    http::LanRequest& req = read->request;
    const bool keep_alive = req.keep_alive;
    std::optional<RouteReply> reply;
    std::uint64_t left_unread = 0;
    BudgetHold hold;
    // A streamed upload holds a token its arm checks before any body byte;
    // a buffered body is read first, and a body slower than the floor has
    // stalled like a slow head.
    const bool buffered_body = !http::is_stream_route(req.method, req.path) &&
                               req.content_length <= http::kMaxBodyBytes && req.content_length > read->early.size();
    if (buffered_body) {
      slot->body(clock.monotonic_ms());
      slot->body_bytes(read->early.size(), clock.monotonic_ms());
    } else if (!slot->serving()) {
      break;
    }
    if (http::is_stream_route(req.method, req.path)) {
      ConnectionBody body(tls, clock, std::move(read->early), req.content_length);
      reply = co_await route_data_request(std::move(req), *ctx, &body);
      left_unread = body.remaining();
    } else if (req.content_length > http::kMaxBodyBytes) {
      log::debug(log_targets::wire_lan, "a data-plane request body past its limit; the connection is closed");
      break;
    } else if (auto refused = refuse_before_body(req, *ctx)) {
      // The body is left unread on the wire: the answer ends the connection.
      if (buffered_body && !slot->serving()) break;
      reply = std::move(refused);
      reply->keep_open = false;
      if (buffered_body) left_unread = req.content_length - read->early.size();
    } else {
      const bool keep = body_wanted(req);
      const bool counted = keep && req.content_length > kUncheckedBodyBytes;
      if (counted && !ctx->body_budget->take(req.content_length)) {
        log::warn(log_targets::wire_lan, {{"bytes", std::to_string(req.content_length)}},
                  "the buffered bodies of all data-plane connections are at their bound; the connection is closed");
        break;
      }
      if (counted) {
        hold.budget = ctx->body_budget.get();
        hold.bytes = req.content_length;
      }
      if (auto body = co_await read_body(tls, clock, *read, keep, *slot); !body) {
        if (!slot->shed())
          log::debug(log_targets::wire_lan, {{"error", body.error()}},
                     "a data-plane request could not be read; the connection is closed");
        break;
      }
      if (buffered_body && !slot->serving()) break;
      reply = co_await route_data_request(std::move(req), *ctx, nullptr);
    }
    if (!reply) break;
    const std::string head = http::response_head(reply->status, reply->body.size());
    if (!co_await write_all_within(tls, clock, crypto::as_bytes(head))) break;
    if (!reply->body.empty()) {
      const bool wrote = co_await write_all_within(tls, clock, crypto::as_bytes(reply->body));
      if (!wrote) break;
    }
    if (!reply->keep_open || !keep_alive) {
      unread = left_unread;
      break;
    }
  }
  (void)peer;
  if (unread > 0) slot->reading(clock.monotonic_ms());
  co_await shut_down(tls, clock, unread);
}

}  // namespace pn::transports::lan
