/*
 * Turns a failed answer into one ServerApiError in two stages. error_from_response reads the body
 * as an error envelope, picks a code string and a clipped message from it, and falls back to the
 * raw body when there is no usable code. error_from_parts then maps the code string through a
 * fixed table and looks at the status when no row matches. A catalogue code from the envelope is
 * attached on some of these paths, and only after kept_code has matched it against the code
 * string. Nothing here keeps state between calls.
 */
#include "wires/server_api/errors.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "domain/error_code/error_code.hpp"
#include "domain/record/record.hpp"
#include "domain/record/text.hpp"

namespace pn::server_api::http {
namespace {

struct ErrDetail {
  std::string code;
  std::string msg;
};

// Covers two layouts in one record: a nested error object with code and msg, or code and message
// at the top level. In both, error_code is read from the top level.
struct ErrEnvelope {
  std::optional<ErrDetail> error;
  std::string code;
  std::string message;
  std::string error_code;
};

}  // namespace
}  // namespace pn::server_api::http

namespace pn::record {

template <>
struct Describe<server_api::http::ErrDetail> {
  static constexpr auto record = make_record<server_api::http::ErrDetail>(
      "ErrDetail", required("code", &server_api::http::ErrDetail::code),
      required("msg", &server_api::http::ErrDetail::msg));
};

template <>
struct Describe<server_api::http::ErrEnvelope> {
  static constexpr auto record = make_record<server_api::http::ErrEnvelope>(
      "ErrEnvelope", optional("error", &server_api::http::ErrEnvelope::error),
      defaulted("code", &server_api::http::ErrEnvelope::code),
      defaulted("message", &server_api::http::ErrEnvelope::message),
      defaulted("error_code", &server_api::http::ErrEnvelope::error_code));
};

}  // namespace pn::record

namespace pn::server_api::http {
namespace {

using K = ServerApiError::Kind;

// The view points at a string literal, so a row owns nothing and the table can be built at compile
// time.
struct CodeKind {
  std::string_view code;
  K kind;
};

// Known code strings win over the status.
constexpr std::array kCodeKinds = std::to_array<CodeKind>({
    {"cert_invalid", K::CertInvalid},
    {"device_field_too_long", K::DeviceFieldTooLong},
    {"device_limit", K::DeviceLimit},
    {"unknown_account", K::UnknownAccount},
    {"device_revoked", K::DeviceRevoked},
    {"rate_limited", K::RateLimited},
    {"otp_expired", K::OtpExpired},
    {"otp_bad_code", K::OtpBadCode},
    {"handle_not_verified", K::HandleNotFound},
    {"quota_item_too_large", K::QuotaItemTooLarge},
    {"quota_exceeded", K::QuotaExceeded},
    {"quota_bandwidth", K::QuotaBandwidth},
    {"item_expired", K::Expired},
    {"item_not_found", K::ItemNotFound},
    {"item_not_ready", K::ItemNotReady},
    {"item_claimed", K::ItemClaimed},
    {"username_taken", K::UsernameTaken},
    {"username_invalid", K::UsernameInvalid},
    {"not_found", K::FriendNotFound},
    {"offer_not_found", K::OfferNotFound},
    {"offer_quota", K::OfferQuota},
    {"escrow_not_found", K::EscrowNotFound},
    {"stale_version", K::EscrowStaleVersion},
});

// The server's "E-XXXX" when it names the row of this very code string.
std::optional<std::uint16_t> kept_code(std::string_view code, std::string_view text) {
  if (text.size() < 2 || !text.starts_with("E-")) return std::nullopt;
  const auto parsed = error_code::parse_code(text.substr(2));
  if (!parsed) return std::nullopt;
  // The prefix "errcode::" is 9 characters long, so substr(9) leaves the bare name to compare:
  // "errcode::not_found" agrees with the code string "not_found".
  const std::string_view name = error_code::lookup(*parsed).name;
  if (name.starts_with("errcode::") && name.substr(9) == code) return parsed;
  // These two pairs are accepted by number, whatever name the catalogue holds for them.
  if (code == "bad_signature" && *parsed == 0x5702) return parsed;
  if (code == "bad_request" && *parsed == 0x5602) return parsed;
  return std::nullopt;
}

}  // namespace

std::string clip_message(std::string_view text) {
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  std::size_t chars = 0;
  // Counts characters by their first byte and cuts where character 201 begins, so a multi-byte
  // character is never split. The limit is not in bytes: 200 two-byte characters come back whole
  // as 400 bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (chars == kMessageClip) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::optional<std::uint32_t> parse_retry_after(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = value.find_first_not_of(ws);
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(ws) - first + 1);
  if (value.starts_with('+')) value.remove_prefix(1);
  // One "+" has been dropped by now, so this refuses a bare "+", "++5" and "-5", as well as the
  // date form of the header, which begins with a letter.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Trailing text such as "120s" leaves end short of the value and gives nothing. A number beyond
  // 32 bits also gives nothing instead of the ceiling, while 90000 fits and is cut to 86400.
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return std::min(n, kRetryAfterCeiling);
}

ServerApiError error_from_parts(std::uint16_t status, std::string_view code, std::string message,
                                std::optional<std::uint32_t> retry_after, std::string_view error_code_text) {
  const auto kept = kept_code(code, error_code_text);
  // The table is searched before the status is looked at, so "rate_limited" gives RateLimited even
  // under a 400. Every path returns straight after moving the message, so it is moved once.
  for (const auto& row : kCodeKinds) {
    if (row.code != code) continue;
    auto e = ServerApiError::of(row.kind, std::move(message));
    // The wait is stored for this kind alone; for other codes the parsed Retry-After is dropped.
    if (row.kind == K::RateLimited) e.retry_after_secs = retry_after;
    if (row.kind == K::FriendNotFound || row.kind == K::EscrowStaleVersion) e.own_code = kept;
    return e;
  }
  if (status == 400 && code == "bad_request") return ServerApiError::of(K::BadRequest, std::move(message));
  // A 401 with any other code missing from the table, the empty one included, becomes AuthFailed.
  // A 401 with "unauthorized" goes on to the general server error, which keeps code, status and
  // catalogue code.
  if (status == 401 && code != "unauthorized") return ServerApiError::of(K::AuthFailed, std::move(message));
  return ServerApiError::server(std::string(code), std::move(message), status, kept);
}

ServerApiError error_from_response(std::uint16_t status, std::optional<std::uint32_t> retry_after,
                                   std::string_view body) {
  // A nested error object wins over a top-level code. An envelope with neither counts as no
  // envelope, so its message member is ignored and the raw body becomes the message. There,
  // invalid UTF-8 is replaced before clipping, because clip_message counts characters by their
  // byte patterns.
  if (auto env = record::read<ErrEnvelope>(body)) {
    if (env->error)
      return error_from_parts(status, env->error->code, clip_message(env->error->msg), retry_after,
                              env->error_code);
    if (!env->code.empty())
      return error_from_parts(status, env->code, clip_message(env->message), retry_after, env->error_code);
  }
  // No envelope: the status alone decides (a 401 stays AuthFailed), with
  // the start of what the server sent as the message.
  return error_from_parts(status, "", clip_message(record::replace_invalid_utf8(body)), retry_after, "");
}

ServerApiError error_from_response(std::uint16_t status, std::optional<std::uint32_t> retry_after,
                                   std::span<const std::uint8_t> body) {
  // Only views the bytes as text, without a copy, so both overloads share one mapping.
  return error_from_response(status, retry_after,
                             std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace pn::server_api::http
