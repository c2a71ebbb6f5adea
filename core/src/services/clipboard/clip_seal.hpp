#pragma once
// What crosses a clipboard wire: the per-wire clip key, the associated data
// of each kind, the length prefix and padding, the seal and open of every
// body, and the JSON bodies (a clip, a pull answer).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/clipboard_error.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/record/codec.hpp"
#include "domain/record/stores.hpp"
#include "services/clipboard/clip_record.hpp"

namespace pn::clipboard {

inline constexpr std::string_view kUpdateLabel = "pn/clipboard/v1";
inline constexpr std::string_view kFetchLabel = "pn/clipboard/fetch/v1";
inline constexpr std::string_view kPullLabel = "pn/clipboard/pull/v1";
inline constexpr std::string_view kPullReplyLabel = "pn/clipboard/pull-reply/v1";

using SessionKey = std::span<const std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// HKDF-SHA256, no salt, info "pn/clipboard/v1", 32 bytes.
crypto::SecretKey32 clip_key(SessionKey session_key);

Bytes update_aad(std::string_view clip_id, std::string_view origin_device, std::int64_t ts_ms);
Bytes label_aad(std::string_view label, std::string_view extra);
Bytes fetch_aad(std::string_view clip_id, std::string_view requester);

// u32 BE length, the body, zeros up to the next power of two (at least 256),
// or past 65,536 to a multiple of 65,536.
std::size_t padded_size(std::size_t body_len);
Bytes pad(std::span<const std::uint8_t> body);
std::expected<Bytes, ClipboardError> unpad(std::span<const std::uint8_t> padded);

struct Sealed {
  std::string nonce;   // base64url, no padding
  std::string sealed;  // ciphertext and tag, base64url, no padding
};

std::expected<Sealed, ClipboardError> seal(SessionKey session_key, std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t> body,
                                           crypto::RandomSource& random = crypto::os_random());
// The padded plaintext; the caller unpads.
std::expected<Bytes, ClipboardError> open(SessionKey session_key, std::string_view nonce, std::string_view sealed,
                                          std::span<const std::uint8_t> aad);
// open then unpad.
std::expected<Bytes, ClipboardError> open_body(SessionKey session_key, std::string_view nonce,
                                               std::string_view sealed, std::span<const std::uint8_t> aad);

// The sealed body of a clipboard-update.
struct ClipBody {
  std::string kind;  // "text" or "files"
  std::optional<std::string> text;
  std::optional<std::vector<FileMeta>> files;
  std::optional<std::vector<std::string>> rel_paths;
  static ClipBody from_record(const ClipRecord& clip);
  friend bool operator==(const ClipBody&, const ClipBody&) = default;
};

std::string write_clip_body(const ClipBody& body);
// Seal "decode: {}" for unreadable JSON (a FileMeta kind other than "file"
// or "text" included).
std::expected<ClipBody, ClipboardError> read_clip_body(std::string_view json);
// The length of the clip's body as the wire writes it.
std::size_t clip_body_len(const ClipRecord& clip);

struct PullClip {
  std::string clip_id;
  std::string origin_device;
  std::int64_t ts_ms = 0;
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::vector<FileMeta>> files;
  std::optional<std::vector<std::string>> rel_paths;
  friend bool operator==(const PullClip&, const PullClip&) = default;
};

struct PullAnswer {
  std::optional<PullClip> clip;
  static PullAnswer from_record(const ClipRecord* clip);
  friend bool operator==(const PullAnswer&, const PullAnswer&) = default;
};

std::string write_pull_answer(const PullAnswer& answer);
std::expected<PullAnswer, ClipboardError> read_pull_answer(std::string_view json);

}  // namespace pn::clipboard

namespace pn::record {

template <>
struct Describe<clipboard::ClipBody> {
  static constexpr auto record = make_record<clipboard::ClipBody>(
      "ClipBody", required("kind", &clipboard::ClipBody::kind), optional("text", &clipboard::ClipBody::text),
      optional("files", &clipboard::ClipBody::files), optional("rel_paths", &clipboard::ClipBody::rel_paths));
};

template <>
struct Describe<clipboard::PullClip> {
  static constexpr auto record = make_record<clipboard::PullClip>(
      "PullClip", required("clip_id", &clipboard::PullClip::clip_id),
      required("origin_device", &clipboard::PullClip::origin_device),
      required("ts_ms", &clipboard::PullClip::ts_ms), required("kind", &clipboard::PullClip::kind),
      optional("text", &clipboard::PullClip::text), optional("files", &clipboard::PullClip::files),
      optional("rel_paths", &clipboard::PullClip::rel_paths));
};

template <>
struct Describe<clipboard::PullAnswer> {
  static constexpr auto record =
      make_record<clipboard::PullAnswer>("PullAnswer", optional("clip", &clipboard::PullAnswer::clip));
};

}  // namespace pn::record
