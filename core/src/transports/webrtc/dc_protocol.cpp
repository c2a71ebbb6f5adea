/*
 * Builds and parses the channel's messages. Encoders write the kind byte first, while decoders
 * expect a body from which it has already been taken, so offsets in the two differ by one. Binary
 * fields are big-endian. Malformed input gives an empty optional or a Protocol error, never a
 * partly filled result. Text is treated in two ways: an envelope's token must be valid UTF-8,
 * whereas an ack's reason is repaired.
 */
#include "transports/webrtc/dc_protocol.hpp"

#include <nlohmann/json.hpp>

#include "domain/record/text.hpp"

namespace pn::transports::webrtc {

namespace {

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  // Highest byte first: 0x0102 in 2 bytes goes out as 0x01, then 0x02.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must have made sure that `at + bytes` lies within `in`.
std::uint64_t get_be(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::vector<std::uint8_t> with_kind(DcKind kind, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 1);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> with_kind(DcKind kind, std::string_view body) {
  return with_kind(kind, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) { return record::replace_invalid_utf8(as_text(bytes)); }

std::vector<std::uint8_t> encode_envelope(DcKind kind, const std::array<std::uint8_t, 16>& file_id, std::uint64_t value,
                                          std::string_view token, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + kEnvelopeHead + token.size() + payload.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), file_id.begin(), file_id.end());
  put_be(out, value, 8);
  // A token past 65535 bytes cannot be framed; the caller's size check
  // refuses such a message before it is sent.
  put_be(out, std::min<std::size_t>(token.size(), 0xFFFF), 2);
  out.insert(out.end(), token.begin(), token.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(token.size(), 0xFFFF)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<UploadEnvelope> decode_envelope(std::span<const std::uint8_t> body) {
  // Must come first: it makes the fixed reads below valid and keeps the next subtraction from
  // wrapping around.
  if (body.size() < kEnvelopeHead) return std::nullopt;
  const std::size_t len = get_be(body, 24, 2);
  // The body holds the id at 0, the value at 16, the token length at 24 and the token from 26.
  // With 40 bytes and a length of 10, 14 remain after the head, so the token fits and the payload
  // is the 4 bytes from 36.
  if (body.size() - kEnvelopeHead < len) return std::nullopt;
  const auto token = as_text(body.subspan(kEnvelopeHead, len));
  if (!record::valid_utf8(token)) return std::nullopt;
  UploadEnvelope e;
  std::copy_n(body.begin(), 16, e.file_id.begin());
  e.value = get_be(body, 16, 8);
  e.token = std::string(token);
  // Not copied, unlike the token: the payload is valid only as long as the buffer behind `body`.
  e.payload = body.subspan(kEnvelopeHead + len);
  return e;
}

std::vector<std::uint8_t> encode_ack(bool accepted, std::string_view reason) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<std::uint8_t>(DcKind::Ack));
  out.push_back(accepted ? 1 : 0);
  // A reason given with an accepted ack is dropped, so that message is just two bytes.
  if (!accepted) out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

std::optional<DcAck> decode_ack(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  // Any status byte other than 1 counts as a refusal. A body of one byte gives an empty reason.
  return DcAck{body[0] == 1, lossy_utf8(body.subspan(1))};
}

std::string write_prepare_resp(const PrepareResp& resp) {
  nlohmann::ordered_json j;
  j["ok"] = resp.ok;
  j["session_id"] = resp.session_id;
  // Set even when there are no tokens, so the member is written as {}; read_prepare_resp refuses
  // an answer without it.
  j["tokens"] = nlohmann::ordered_json::object();
  for (const auto& [id, token] : resp.tokens) j["tokens"][id] = token;
  j["reason"] = resp.reason;
  j["upload_stream"] = resp.upload_stream;
  // Texts that came from outside may hold invalid UTF-8: replaced, not thrown.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PrepareResp> read_prepare_resp(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, tested next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(ErrorKind::Protocol, "not JSON");
  if (!j.is_object()) return fail(ErrorKind::Protocol, "not an object");
  auto member = [&](std::string_view name) -> const nlohmann::json* {
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
  };
  PrepareResp out;
  // All five must be present before any is dereferenced below, so a missing member is reported
  // ahead of a wrong type. Unknown members are ignored.
  for (std::string_view name : {"ok", "session_id", "tokens", "reason", "upload_stream"})
    if (!member(name)) return fail(ErrorKind::Protocol, "missing field `{}`", name);
  const auto& ok = *member("ok");
  const auto& sid = *member("session_id");
  const auto& tokens = *member("tokens");
  const auto& reason = *member("reason");
  const auto& stream = *member("upload_stream");
  if (!ok.is_boolean()) return fail(ErrorKind::Protocol, "invalid type for `ok`: expected a boolean");
  if (!sid.is_string()) return fail(ErrorKind::Protocol, "invalid type for `session_id`: expected a string");
  if (!tokens.is_object()) return fail(ErrorKind::Protocol, "invalid type for `tokens`: expected a map");
  if (!reason.is_string()) return fail(ErrorKind::Protocol, "invalid type for `reason`: expected a string");
  if (!stream.is_boolean()) return fail(ErrorKind::Protocol, "invalid type for `upload_stream`: expected a boolean");
  // The type checks above come first because get throws on a mismatch, and this function reports
  // errors through its Result.
  out.ok = ok.get<bool>();
  out.session_id = sid.get<std::string>();
  for (const auto& [id, token] : tokens.items()) {
    if (!token.is_string()) return fail(ErrorKind::Protocol, "invalid type for a token: expected a string");
    out.tokens[id] = token.get<std::string>();
  }
  out.reason = reason.get<std::string>();
  out.upload_stream = stream.get<bool>();
  return out;
}

}  // namespace pn::transports::webrtc
