/*
 * Writes HTTP/1.1 requests to a pinned TLS connection, reads the answers under stall limits, and
 * decides when a failed request may be repeated. The endpoint's methods take the slot lock, move
 * the cached connection out, try it, and on a repeatable failure connect afresh for one last
 * attempt. A connection returns to the slot only after an exchange that left it usable. Buffered
 * bodies can be repeated after any failure of the cached connection, while streamed ones carry a
 * retry flag that depends on how much was already sent.
 */
#include "transports/lan/localsend/http_exchange.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/record/text.hpp"
#include "transports/lan/localsend/pinned.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The largest first frame of a stream that shares the head's write.
constexpr std::size_t kJoinedFrame = 256 * 1024;

// timed_out separates a stall from a broken connection: a streamed frame that stalled is not sent
// again, while one that met a closed connection may be.
struct IoFailure {
  std::string text;
  bool timed_out = false;
};

// The retry flag tells the caller whether the same request may be repeated on a fresh connection.
std::unexpected<AttemptFailure> attempt_fail(std::string text, bool retry) {
  return std::unexpected(AttemptFailure{DataEndpointError::transport(std::move(text)), retry});
}

// Ends once `last_ms` lies the stall limit behind; cancelled, at once.
asio::awaitable<void> stall_watch(Clock& clock, const std::int64_t& last_ms) {
  // last_ms is a reference that the writer moves forward, so the idle time is computed anew after
  // each sleep. With a 60,000 ms limit and the last piece 35,000 ms ago, it sleeps 25,000 ms; if a
  // piece went out meanwhile, it sleeps again for what is then left.
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit).count();
  for (;;) {
    const std::int64_t idle = clock.monotonic_ms() - last_ms;
    if (idle >= limit) co_return;
    // A false result means the sleep was cancelled, which happens when the write finishes first.
    if (!co_await clock.sleep_for(std::chrono::milliseconds(limit - idle))) co_return;
  }
}

// Writes the bytes in the pipe's pieces, each with its own stall limit: the write fails
// once no piece went out within the limit, however long the whole takes.
asio::awaitable<std::optional<IoFailure>> write_all_stalled(PinnedConnection& conn, Clock& clock,
                                                            std::span<const std::uint8_t> bytes) {
  // A request without a body gets here with no bytes; there is nothing to write and nothing to
  // watch.
  if (bytes.empty()) co_return std::nullopt;
  std::int64_t last_piece_ms = clock.monotonic_ms();
  auto write = conn.tls.write(asio::buffer(bytes.data(), bytes.size()),
                              [&clock, &last_piece_ms] { last_piece_ms = clock.monotonic_ms(); });
  auto watch = stall_watch(clock, last_piece_ms);
  // The operator cancels the loser and resumes only after both have ended, so the references to
  // last_piece_ms held by the callback and the watch stay valid throughout. Index 1 means the
  // watch ended first.
  auto first = co_await (std::move(write) || std::move(watch));
  if (first.index() == 1) co_return IoFailure{"data write stalled", true};
  auto [ec, written] = std::get<0>(first);
  if (ec) co_return IoFailure{ec.message(), false};
  co_return std::nullopt;
}

// One read of up to kReadSize bytes within the stall limit: the count (0 at
// the end of the stream) or the failure text.
asio::awaitable<std::expected<std::size_t, std::string>> read_some_stalled(PinnedConnection& conn, Clock& clock,
                                                                           std::uint8_t* into,
                                                                           std::string_view stall_text) {
  auto read = conn.tls.read_some(asio::buffer(into, kReadSize));
  // The limit covers this one read, not the whole answer: a slow peer is tolerated as long as some
  // bytes arrive within each limit.
  auto limit = clock.sleep_for(kStallLimit);
  auto first = co_await (std::move(read) || std::move(limit));
  if (first.index() == 1) co_return std::unexpected(std::string(stall_text));
  auto [ec, n] = std::get<0>(first);
  // A peer that drops the connection without a TLS close alert is treated like an orderly end.
  // Callers must therefore check for missing bytes themselves, as read_response does for both head
  // and body.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

// Strips blanks on both sides and also a stray carriage return at the end, so a header value
// compares and parses without them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// from_chars accepts no leading "+", so one is removed first. The whole text must be consumed and
// must fit T: "+200" gives 200, while "200x", an empty string, or "70000" for a 16-bit T give
// nothing.
template <class T>
std::optional<T> plus_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The path is inserted as it stands, so callers must have escaped its query values. Content-Length
// is written even when it is 0, which tells the peer where the request ends and lets the
// connection carry another.
std::string request_head(std::string_view method, std::string_view path, std::uint64_t content_length) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: data\r\nContent-Length: {}\r\nConnection: keep-alive\r\nContent-Type: "
      "application/octet-stream\r\n\r\n",
      method, path, content_length);
}

// Expects the head without its closing blank line. "HTTP/1.1 200 OK" yields 200: the first word is
// not checked and the reason phrase is ignored. Apart from Content-Length, header fields are
// skipped.
DataResult<ResponseHead> parse_response_head(std::string_view head) {
  const auto eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  // Words split at runs of white space: the version, then the status.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < status_line.size() && words.size() < 2) {
    while (i < status_line.size() && std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
    const std::size_t start = i;
    while (i < status_line.size() && !std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
    if (i > start) words.push_back(status_line.substr(start, i - start));
  }
  // A missing status, a non-numeric one or one too large for 16 bits ends up in the same error.
  std::optional<std::uint16_t> status = words.size() == 2 ? plus_decimal<std::uint16_t>(words[1]) : std::nullopt;
  if (!status) return std::unexpected(DataEndpointError::transport("bad status line"));
  // The length starts at 0, so an answer without a Content-Length field is taken to have no body.
  ResponseHead out{*status, 0};
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    const auto next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 2);
    const auto colon = line.find(':');
    // A line without a colon is passed over and does not fail the answer.
    if (colon == std::string_view::npos) continue;
    if (!iequals(trim(line.substr(0, colon)), "content-length")) continue;
    out.content_length = plus_decimal<std::uint64_t>(trim(line.substr(colon + 1))).value_or(0);
  }
  return out;
}

// Reads until the blank line, then until the announced body length is reached. The first reads may
// already contain part of the body, so what follows the head is carried over.
asio::awaitable<DataResult<HttpResponse>> read_response(PinnedConnection& conn, Clock& clock) {
  std::vector<std::uint8_t> buf;
  std::size_t head_end = std::string_view::npos;
  for (;;) {
    const std::size_t had = buf.size();
    // The buffer grows by a full read and shrinks to what arrived, so its size is again the count
    // of real bytes before it is searched.
    buf.resize(had + kReadSize);
    auto got = co_await read_some_stalled(conn, clock, buf.data() + had, "response header stalled");
    if (!got) co_return std::unexpected(DataEndpointError::transport(fmt::format("read resp: {}", got.error())));
    buf.resize(had + *got);
    if (*got == 0) co_return std::unexpected(DataEndpointError::transport("eof before response header"));
    if (buf.size() >= 4) {
      const std::string_view view(reinterpret_cast<const char*>(buf.data()), buf.size());
      // Searches the whole buffer again, since the four bytes may be split between two reads.
      head_end = view.find("\r\n\r\n");
      if (head_end != std::string_view::npos) break;
      // The size is tested only while the blank line is still absent, which bounds how much a peer
      // that never ends its head can make us store.
      if (buf.size() > kMaxResponseHead)
        co_return std::unexpected(DataEndpointError::transport("response header too large"));
    }
  }
  const std::string_view head(reinterpret_cast<const char*>(buf.data()), head_end);
  if (!record::valid_utf8(head)) co_return std::unexpected(DataEndpointError::transport("non-utf8 response header"));
  auto parsed = parse_response_head(head);
  if (!parsed) co_return std::unexpected(parsed.error());
  // Tested before the body is read, so an announced length above the cap costs no further memory
  // or reads.
  if (parsed->content_length > kMaxResponseBody)
    co_return std::unexpected(DataEndpointError::transport(
        fmt::format("read body: response body of {} bytes is above the {} byte cap", parsed->content_length,
                    kMaxResponseBody)));
  const std::uint64_t want = parsed->content_length;

  HttpResponse out{parsed->status, {}};
  // head_end points at the blank line's first byte; adding 4 steps over "\r\n\r\n" to the body.
  out.body.assign(buf.begin() + static_cast<std::ptrdiff_t>(head_end + 4), buf.end());
  while (out.body.size() < want) {
    const std::size_t had = out.body.size();
    out.body.resize(had + kReadSize);
    auto got = co_await read_some_stalled(conn, clock, out.body.data() + had, "response body stalled");
    if (!got) co_return std::unexpected(DataEndpointError::transport(fmt::format("read body: {}", got.error())));
    out.body.resize(had + *got);
    // A body cut short is a broken answer, not a shorter one.
    if (*got == 0)
      co_return std::unexpected(DataEndpointError::transport(
          fmt::format("read body: stream ended after {} of {} body bytes", out.body.size(), want)));
  }
  // The last read may bring more than was announced; the excess is cut off so the body has exactly
  // the declared length.
  out.body.resize(want);
  co_return out;
}

// Each failure is marked repeatable because the body stays in memory and can be sent again in
// full. The peer may still have processed the first copy, which is the case upload() handles
// through the committed offset.
asio::awaitable<Attempt<HttpResponse>> send_buffered(PinnedConnection& conn, Clock& clock, std::string method,
                                                     std::string path, std::span<const std::uint8_t> body) {
  const std::string head = request_head(method, path, body.size());
  if (auto f = co_await write_all_stalled(conn, clock, crypto::as_bytes(head)))
    co_return attempt_fail(fmt::format("write head: {}", f->text), true);
  if (auto f = co_await write_all_stalled(conn, clock, body))
    co_return attempt_fail(fmt::format("write body: {}", f->text), true);
  // Asio's TLS stream hands every record to the socket within the write:
  // nothing is left to flush.
  auto resp = co_await read_response(conn, clock);
  if (!resp) co_return std::unexpected(AttemptFailure{resp.error(), true});
  co_return std::move(*resp);
}

asio::awaitable<Attempt<HttpResponse>> send_streamed(PinnedConnection& conn, Clock& clock, std::string path,
                                                     std::uint64_t length, ChunkSource& source, bool& reusable) {
  // Cleared first, so each early return below leaves the connection marked as not to be kept.
  reusable = false;
  const std::string head = request_head("POST", path, length);
  // A small first frame goes out with the head in one write: one record and
  // one socket write less per small file, and the receiver takes both in one
  // read. A larger one follows the head as before.
  auto first = co_await source.chunk(0);
  if (!first) co_return std::unexpected(AttemptFailure{first.error(), false});
  std::uint64_t sent = 0;
  std::uint64_t index = 0;
  // A frame longer than the declared length is kept out of the joined write; the head then goes
  // alone and the loop below rejects the frame.
  if (*first && (**first).size() <= kJoinedFrame && (**first).size() <= length) {
    const auto bytes = **first;
    std::vector<std::uint8_t> joined;
    joined.reserve(head.size() + bytes.size());
    joined.insert(joined.end(), head.begin(), head.end());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    if (auto f = co_await write_all_stalled(conn, clock, joined)) {
      auto resp = co_await read_response(conn, clock);
      if (resp) co_return std::move(*resp);
      // A peer that answered before closing has its answer returned instead of the write error.
      // Otherwise a broken connection allows a repeat, as no frame was completed, but a stall does
      // not.
      co_return attempt_fail(fmt::format("write frame: {}", f->text), !f->timed_out);
    }
    sent = bytes.size();
    // Chunk 0 is already out, so the loop starts at 1. On the other path index stays 0 and the
    // loop writes the chunk held in first.
    index = 1;
  } else if (auto f = co_await write_all_stalled(conn, clock, crypto::as_bytes(head))) {
    co_return attempt_fail(fmt::format("write head: {}", f->text), true);
  }
  for (;; ++index) {
    decltype(first) chunk;
    if (index == 0) {
      // Uses the chunk fetched above, so the source is not asked for index 0 twice within one
      // attempt.
      chunk = std::move(first);
    } else {
      chunk = co_await source.chunk(index);
    }
    if (!chunk) co_return std::unexpected(AttemptFailure{chunk.error(), false});
    if (!*chunk) break;
    const auto bytes = **chunk;
    // Checked before writing: bytes beyond Content-Length would be read by the peer as the start
    // of another request. With 100 declared and 90 sent, a chunk of 20 is refused.
    if (sent + bytes.size() > length) co_return attempt_fail("streamed body exceeds declared content-length", false);
    if (auto f = co_await write_all_stalled(conn, clock, bytes)) {
      // The peer may have answered (a refusal) and closed.
      auto resp = co_await read_response(conn, clock);
      if (resp) co_return std::move(*resp);
      // Only a failure on the first frame may be repeated. Once a frame has been written whole,
      // the receiver may have taken it, and starting over at the old offset could be refused.
      co_return attempt_fail(fmt::format("write frame: {}", f->text), !f->timed_out && sent == 0);
    }
    sent += bytes.size();
  }
  // The peer is still waiting for the missing bytes, so no answer is awaited and the connection is
  // not kept.
  if (sent != length)
    co_return attempt_fail(fmt::format("streamed body is {} bytes, declared {}", sent, length), false);
  auto resp = co_await read_response(conn, clock);
  // After any body bytes went out, a lost answer leaves open whether the peer stored them, so only
  // an empty stream may be repeated.
  if (!resp) co_return std::unexpected(AttemptFailure{resp.error(), sent == 0});
  // A refused stream ends its connection on the receiver's side, whatever
  // the answer's head says: only a taken one is kept.
  reusable = resp->status == 200;
  co_return std::move(*resp);
}

// ---- the endpoint's slot and its single retry ----

asio::awaitable<DataResult<LanDataEndpoint::Exchanged>> LanDataEndpoint::run_buffered(
    std::string method, std::string path, std::span<const std::uint8_t> body) {
  // Parsed before the lock is taken, so a bad URL fails without waiting for a running request.
  auto url = parse_base_url(base_url_);
  if (!url) co_return std::unexpected(url.error());
  auto guard = co_await slot_lock_.lock();
  if (!guard) co_return std::unexpected(DataEndpointError::transport("request cancelled"));
  // A cached connection serves only the host, port and fingerprint it was opened for; on any
  // difference it is dropped.
  if (slot_ && (slot_->host != url->host || slot_->port != url->port || slot_->fp != expected_fp_)) slot_.reset();
  bool retried = false;
  if (slot_) {
    // Moved out for the attempt, so a failure leaves the slot empty and the broken connection is
    // destroyed at the end of this block. It goes back only after a complete answer.
    auto conn = std::move(slot_);
    // Method and path are copied here, not moved, because the fresh attempt below may need them
    // again.
    auto attempt = co_await send_buffered(*conn, *clock_, method, path, body);
    if (attempt) {
      slot_ = std::move(conn);
      co_return Exchanged{std::move(*attempt), false};
    }
    // Set only when a cached connection failed; upload() relies on it to tell a body that may have
    // arrived twice from a wrong offset.
    retried = true;
  }
  auto fresh = co_await connect();
  if (!fresh) co_return std::unexpected(fresh.error());
  auto attempt = co_await send_buffered(**fresh, *clock_, method, path, body);
  // A failure on the fresh connection is final whatever its retry flag says, so a request is sent
  // at most twice.
  if (!attempt) co_return std::unexpected(attempt.error().error);
  slot_ = std::move(*fresh);
  co_return Exchanged{std::move(*attempt), retried};
}

asio::awaitable<DataResult<HttpResponse>> LanDataEndpoint::exchange(std::string method, std::string path,
                                                                    std::span<const std::uint8_t> body) {
  auto out = co_await run_buffered(std::move(method), std::move(path), body);
  if (!out) co_return std::unexpected(out.error());
  co_return std::move(out->response);
}

asio::awaitable<DataResult<HttpResponse>> LanDataEndpoint::exchange_streamed(std::string path, std::uint64_t length,
                                                                             ChunkSource& source) {
  auto url = parse_base_url(base_url_);
  if (!url) co_return std::unexpected(url.error());
  // Held until the answer is complete, so a long stream keeps other requests on this endpoint
  // waiting.
  auto guard = co_await slot_lock_.lock();
  if (!guard) co_return std::unexpected(DataEndpointError::transport("request cancelled"));
  if (slot_ && (slot_->host != url->host || slot_->port != url->port || slot_->fp != expected_fp_)) slot_.reset();
  // A connection whose body was cut short is not kept: its TLS stream saw a
  // failed write and the peer stopped reading it.
  bool reusable = false;
  if (slot_) {
    auto conn = std::move(slot_);
    auto attempt = co_await send_streamed(*conn, *clock_, path, length, source, reusable);
    if (attempt) {
      // An answer alone is not enough here: a refusal is returned to the caller too, but its
      // connection is dropped and the next request connects anew.
      if (reusable) slot_ = std::move(conn);
      co_return std::move(*attempt);
    }
    // Without permission to repeat, the error ends the call with the slot left empty; no second
    // connection is opened.
    if (!attempt.error().retry) co_return std::unexpected(attempt.error().error);
  }
  auto fresh = co_await connect();
  if (!fresh) co_return std::unexpected(fresh.error());
  auto attempt = co_await send_streamed(**fresh, *clock_, path, length, source, reusable);
  if (!attempt) co_return std::unexpected(attempt.error().error);
  if (reusable) slot_ = std::move(*fresh);
  co_return std::move(*attempt);
}

}  // namespace pn::transports::lan
