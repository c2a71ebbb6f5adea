#pragma once
// The request protocol of the "pellun-data" channel: one binary message
// each, its first byte the kind. Envelopes carry a file's id, a 64-bit value
// (an upload's wire offset, a stream's declared length) and its token; acks
// a status byte and a reason; the prepare answer is a JSON object.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::transports::webrtc {

enum class DcKind : std::uint8_t {
  Prepare = 1,
  PrepareResp = 2,
  Upload = 3,
  Ack = 4,
  StreamBegin = 5,
  StreamBytes = 6,
  StreamEnd = 7,
};

inline constexpr std::size_t kEnvelopeHead = 26;  // id, value, token length
// Body bytes of one stream-bytes message, so it stays within the limit.
inline constexpr std::size_t kStreamChunk = 61'440;

struct UploadEnvelope {
  std::array<std::uint8_t, 16> file_id{};
  std::uint64_t value = 0;
  std::string token;
  std::span<const std::uint8_t> payload;  // into the decoded body
};

// The whole message, kind byte first.
std::vector<std::uint8_t> encode_envelope(DcKind kind, const std::array<std::uint8_t, 16>& file_id, std::uint64_t value,
                                          std::string_view token, std::span<const std::uint8_t> payload);
// `body` without the kind byte: at least 26 bytes, the whole token, UTF-8.
std::optional<UploadEnvelope> decode_envelope(std::span<const std::uint8_t> body);

struct DcAck {
  bool accepted = false;
  std::string reason;
};
std::vector<std::uint8_t> encode_ack(bool accepted, std::string_view reason);
// `body` without the kind byte; nothing when it lacks its status byte.
std::optional<DcAck> decode_ack(std::span<const std::uint8_t> body);

struct PrepareResp {
  bool ok = false;
  std::string session_id;
  std::map<std::string, std::string> tokens;  // file id, 32 lowercase hex -> token
  std::string reason;
  bool upload_stream = false;
  friend bool operator==(const PrepareResp&, const PrepareResp&) = default;
};
// The members in their order: ok, session_id, tokens, reason, upload_stream.
std::string write_prepare_resp(const PrepareResp& resp);
// Protocol "missing field `{}`" and the like.
Result<PrepareResp> read_prepare_resp(std::string_view text);

// One message with its kind byte.
std::vector<std::uint8_t> with_kind(DcKind kind, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> with_kind(DcKind kind, std::string_view body);

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace pn::transports::webrtc
