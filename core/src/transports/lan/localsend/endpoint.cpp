/*
 * Turns the prepare, upload and streamed upload calls into HTTP requests against one peer and maps
 * the answers to typed errors. Each builds a target and hands it to the exchange code, which takes
 * the slot lock, reuses or opens the pinned connection and returns status and body. A buffered
 * upload has one more path: if its repeat on a fresh connection is refused as off a boundary, it
 * asks the committed-offset source how far the receiver got and sends the remainder. That source
 * has to be set beforehand, or the refusal is returned as it is.
 */
#include "transports/lan/localsend/endpoint.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "transports/lan/localsend/http_exchange.hpp"
#include "transports/lan/localsend/pinned.hpp"
#include "transports/lan/localsend/upload_bodies.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;

namespace {

// Peer bytes end up in error values and in a substring search, so invalid UTF-8 is replaced before
// anything treats them as text.
std::string body_text(const HttpResponse& r) {
  return record::replace_invalid_utf8(std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
}

// Only 200 counts as success. A 400 is a boundary refusal only if its body holds the marker text;
// another 400 falls through to the generic status error with the body attached. The offset passed
// in is the one this request used, so the error names the refused position.
DataStatus map_upload_status(const HttpResponse& r, std::uint64_t offset) {
  if (r.status == 200) return {};
  const std::string body = body_text(r);
  if (r.status == 400 && body.find("non-boundary-offset") != std::string::npos)
    return std::unexpected(DataEndpointError::non_boundary(offset));
  if (r.status == 403) return std::unexpected(DataEndpointError::of(DataEndpointError::Kind::UploadForbidden));
  return std::unexpected(DataEndpointError::http_status(r.status, body));
}

std::string upload_path(std::string_view route, const Id16& session_id, const Id16& file_id, std::string_view token,
                        std::uint64_t offset) {
  // The ids are plain hex and need no escaping; the token is free text, and an "&" in it would
  // otherwise start a new query field.
  return fmt::format("{}{}?sessionId={}&fileId={}&token={}&offset={}", kDataBasePath, route,
                     encoding::to_hex(session_id), encoding::to_hex(file_id), query_escape(token), offset);
}

// Where the committed offset falls within a body of consecutive frames that
// starts at `offset`: the body position of that frame boundary, or nothing
// when it is not one.
std::optional<std::size_t> frame_boundary_in(std::span<const std::uint8_t> body, std::uint64_t offset,
                                             std::uint64_t committed) {
  // Rejects offsets outside the body before subtracting, so the unsigned difference cannot wrap.
  // With offset 100 and frames of 14 and 24 bytes, committed 114 gives 14, committed 138 gives 38
  // (the whole body), and committed 120 gives nothing, as the walk steps from 14 to 38 past the
  // wanted 20.
  if (committed < offset || committed - offset > body.size()) return std::nullopt;
  const std::uint64_t want = committed - offset;
  std::uint64_t pos = 0;
  while (pos < want) {
    // Each frame is a 4-byte big-endian length followed by that many bytes. Here pos is still
    // below want, hence within the body, so the subtraction cannot wrap.
    if (body.size() - pos < 4) return std::nullopt;
    const std::uint64_t n = (std::uint64_t{body[pos]} << 24) | (std::uint64_t{body[pos + 1]} << 16) |
                            (std::uint64_t{body[pos + 2]} << 8) | std::uint64_t{body[pos + 3]};
    pos += 4 + n;
  }
  if (pos != want) return std::nullopt;
  return static_cast<std::size_t>(pos);
}

}  // namespace

LanDataEndpoint::LanDataEndpoint(asio::any_io_executor executor, std::shared_ptr<Clock> clock, std::string expected_fp,
                                 std::string base_url)
    : executor_(executor),
      clock_(std::move(clock)),
      expected_fp_(std::move(expected_fp)),
      base_url_(std::move(base_url)),
      slot_lock_(executor) {}

// Defaulted here and not in the header, where PinnedConnection is only declared and the unique_ptr
// could not delete it.
LanDataEndpoint::~LanDataEndpoint() = default;

void LanDataEndpoint::set_committed_offset_source(std::shared_ptr<CommittedOffsetSource> source) {
  committed_ = std::move(source);
}

asio::awaitable<DataResult<std::unique_ptr<PinnedConnection>>> LanDataEndpoint::connect() {
  co_return co_await connect_pinned(executor_, *clock_, expected_fp_, base_url_);
}

asio::awaitable<void> LanDataEndpoint::close() {
  auto guard = co_await slot_lock_.lock();
  // The lock makes closing wait for a running request. Without a guard the slot belongs to someone
  // else and must not be touched.
  if (!guard || !slot_) co_return;
  auto conn = std::move(slot_);
  co_await close_pinned(*conn, *clock_);
}

asio::awaitable<DataResult<PrepareUploadResp>> LanDataEndpoint::prepare(Id16 session_id, SessionKeys64 keys,
                                                                         std::vector<FileMeta> files) {
  std::array<std::uint8_t, 32> pub{};
  // Only the first 32 of the 64 key bytes enter the request body; the second half is not sent.
  std::copy_n(keys.data(), 32, pub.begin());
  const std::string body = prepare_upload_body(session_id, pub, files);
  auto resp = co_await exchange("POST", fmt::format("{}/prepare-upload", kDataBasePath), crypto::as_bytes(body));
  if (!resp) co_return std::unexpected(resp.error());
  switch (resp->status) {
    case 200: break;
    case 400: co_return std::unexpected(DataEndpointError::of(DataEndpointError::Kind::PrepareRejected));
    case 403: co_return std::unexpected(DataEndpointError::of(DataEndpointError::Kind::PrepareForbidden));
    default: co_return std::unexpected(DataEndpointError::http_status(resp->status, body_text(*resp)));
  }
  const std::string_view text(reinterpret_cast<const char*>(resp->body.data()), resp->body.size());
  auto answer = read_prepare_resp(text);
  if (!answer)
    co_return std::unexpected(DataEndpointError::transport(fmt::format("decode resp: {}", answer.error().message())));
  // The id stays text in the answer, but it must decode to exactly 16 bytes, so a malformed one
  // fails here and not at a later upload.
  if (!encoding::from_hex_array<16>(answer->session_id))
    co_return std::unexpected(DataEndpointError::transport("bad session id in response"));
  co_return std::move(*answer);
}

asio::awaitable<DataStatus> LanDataEndpoint::upload(Id16 session_id, Id16 file_id, std::string token,
                                                    std::uint64_t offset, std::span<const std::uint8_t> body) {
  auto out = co_await run_buffered("POST", upload_path("/upload", session_id, file_id, token, offset), body);
  if (!out) co_return std::unexpected(out.error());
  auto status = map_upload_status(out->response, offset);
  // Recovery needs all of these: a boundary refusal, an answer that came from the repeat, and a
  // source to ask. Without a repeat, the refusal means the caller's own offset was wrong, and
  // resuming elsewhere would hide that.
  if (status || status.error().kind != DataEndpointError::Kind::NonBoundaryOffset || !out->retried || !committed_)
    co_return status;

  // The cached connection broke after the receiver had taken some or all of
  // the body: the repeat at the old offset is refused. Go on from where the
  // receiver committed instead of failing the file.
  auto committed = co_await committed_->committed_sealed_offset(session_id, file_id);
  if (!committed) {
    log::warn(log_targets::wire_lan, {{"error", committed.error().display()}},
              "the upload retry was refused off a frame boundary and the committed offset could not be asked; the "
              "upload fails");
    co_return status;
  }
  const auto at = frame_boundary_in(body, offset, *committed);
  if (!at) co_return status;
  if (*at == body.size()) {
    log::info(log_targets::wire_lan,
              "the receiver had committed the whole upload body before the connection broke; nothing is re-sent");
    co_return DataStatus{};
  }
  log::info(log_targets::wire_lan, {{"offset", std::to_string(*committed)}},
            "the receiver had committed part of the upload body before the connection broke; sending the rest");
  // The new offset and the shortened body move together: starting at 100 with 14 bytes committed,
  // the request says 114 and skips 14 body bytes. This second answer is final, with no further
  // recovery.
  const std::uint64_t resume = *committed;
  auto rest = co_await run_buffered("POST", upload_path("/upload", session_id, file_id, token, resume),
                                    body.subspan(*at));
  if (!rest) co_return std::unexpected(rest.error());
  co_return map_upload_status(rest->response, resume);
}

asio::awaitable<DataStatus> LanDataEndpoint::upload_stream(Id16 session_id, Id16 file_id, std::string token,
                                                           std::uint64_t offset, std::uint64_t length,
                                                           ChunkSource& source) {
  // Streamed uploads do not consult the committed offset; a boundary refusal goes straight back to
  // the caller.
  auto resp = co_await exchange_streamed(upload_path("/upload-stream", session_id, file_id, token, offset), length,
                                         source);
  if (!resp) co_return std::unexpected(resp.error());
  co_return map_upload_status(*resp, offset);
}

}  // namespace pn::transports::lan
