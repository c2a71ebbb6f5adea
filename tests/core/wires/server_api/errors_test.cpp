// What a non-2xx answer of the account server turns into: kind, Display
// text and catalogue code, from status, envelope and Retry-After.
#include "wires/server_api/errors.hpp"

#include <gtest/gtest.h>

#include "domain/error_code/error_code.hpp"

namespace pn::server_api::http {
namespace {

using K = ServerApiError::Kind;

// Puts error_code beside the "error" object, not inside it. Nothing is escaped, so a msg written
// as "first\\nsecond" in C++ reaches the parser as a JSON \n escape and becomes two lines only
// after decoding.
std::string detail(const char* code, const std::string& msg, const char* error_code = nullptr) {
  std::string out = std::string(R"({"error":{"code":")") + code + R"(","msg":")" + msg + "\"}";
  if (error_code) out += std::string(R"(,"error_code":")") + error_code + "\"";
  return out + "}";
}

// The envelope's code usually picks the kind, but the status can matter too: bad_request is
// BadRequest under 400 and Server under 500, while device_limit stays DeviceLimit even under 500.
// Under 401 an unknown code falls back to AuthFailed, yet "unauthorized" gives Server.
TEST(ServerErrors, AnswersMapToOneKindWithItsTextAndCode) {
  const std::string long_line(300, 'e');
  // 250 characters in 500 bytes: a cut at 200 bytes would keep only 100 of them, so this input
  // tells a limit in characters from one in bytes.
  const std::string long_wide = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  // The expected remainder of long_wide: 200 whole characters, 400 bytes, with no character split.
  std::string wide_200;
  for (int i = 0; i < 200; ++i) wide_200 += "\xC3\xA9";
  // A body that can't be read as an envelope counts as plain text: the code in the brackets stays
  // empty and the first line of the body becomes the message. A missing msg, a duplicate member, a
  // member of the wrong type or text after the closing brace each lead there. Spaces around the
  // object do not.
  const struct {
    const char* what;
    std::uint16_t status;
    // Seconds from Retry-After. The two rate_limited rows give 42 and none, so a missing header
    // must stay missing and not turn into zero.
    std::optional<std::uint32_t> retry;
    // Three envelope shapes are accepted: an "error" object with code and msg, an "error" array
    // holding code and text in that order, and a flat object with code and message. A null "error"
    // falls through to the flat members.
    std::string body;
    K kind;
    // The message part is cut to its first line and to 200 characters, and an invalid UTF-8 byte
    // turns into the replacement character, so "a\xFFb" still yields readable text.
    std::string display;
    // A server-sent error_code replaces the kind's default only when it is accepted for that kind.
    // E-5608 on a Server error gives 0x5608, but E-5609 or lower-case e-5608 falls back to 0x5603.
    // For not_found, E-5001 gives 0x5001 where the default is 0x5C09.
    std::uint16_t code;
  } cases[] = {
      {"401 empty", 401, {}, "", K::AuthFailed, "server authentication failed: ", 0x5702},
      {"500 empty", 500, {}, "", K::Server, "server error 500 (): ", 0x5603},
      {"429 rate_limited", 429, 42, detail("rate_limited", "slow"), K::RateLimited, "rate limited: slow", 0x5601},
      {"409 stale_version keeps E-5C15", 409, {}, detail("stale_version", "newer", "E-5C15"), K::EscrowStaleVersion,
       "recovery escrow stale version: newer", 0x5C15},
      {"409 stale_version drops E-5C0B", 409, {}, detail("stale_version", "newer", "E-5C0B"), K::EscrowStaleVersion,
       "recovery escrow stale version: newer", 0x5C0B},
      {"404 not_found keeps E-5001", 404, {}, detail("not_found", "gone", "E-5001"), K::FriendNotFound,
       "not found: gone", 0x5001},
      {"500 internal keeps E-5608", 500, {}, detail("internal", "boom", "E-5608"), K::Server,
       "server error 500 (internal): boom", 0x5608},
      {"500 internal drops E-5609", 500, {}, detail("internal", "boom", "E-5609"), K::Server,
       "server error 500 (internal): boom", 0x5603},
      {"lower-case e-5608 dropped", 500, {}, detail("internal", "boom", "e-5608"), K::Server,
       "server error 500 (internal): boom", 0x5603},
      {"400 bad_request", 400, {}, detail("bad_request", "no"), K::BadRequest, "bad request: no", 0x5602},
      {"500 bad_request keeps E-5602", 500, {}, detail("bad_request", "no", "E-5602"), K::Server,
       "server error 500 (bad_request): no", 0x5602},
      {"401 bad_signature keeps nothing it has no kind for", 401, {}, detail("bad_signature", "sig", "E-5702"),
       K::AuthFailed, "server authentication failed: sig", 0x5702},
      {"403 auth_failed", 403, {}, detail("auth_failed", "who"), K::Server, "server error 403 (auth_failed): who",
       0x5603},
      {"401 unknown code", 401, {}, detail("whatever", "who"), K::AuthFailed, "server authentication failed: who",
       0x5702},
      {"401 unauthorized", 401, {}, detail("unauthorized", "admin"), K::Server,
       "server error 401 (unauthorized): admin", 0x5603},
      {"device_limit under 500", 500, {}, detail("device_limit", "3"), K::DeviceLimit,
       "device limit reached for plan: 3", 0x5C02},
      {"several lines", 400, {}, detail("otp_bad_code", "first\\nsecond"), K::OtpBadCode, "otp bad code: first",
       0x5C05},
      {"300 characters", 400, {}, detail("otp_expired", long_line), K::OtpExpired,
       "otp expired: " + long_line.substr(0, 200), 0x5C04},
      {"characters, not bytes", 400, {}, detail("username_invalid", long_wide), K::UsernameInvalid,
       "username invalid: " + wide_200, 0x5C08},
      {"code without msg", 400, {}, R"({"error":{"code":"otp_expired"}})", K::Server,
       R"(server error 400 (): {"error":{"code":"otp_expired"}})", 0x5603},
      {"duplicate member", 409, {}, R"({"code":"item_claimed","code":"x","message":"m"})", K::Server,
       R"(server error 409 (): {"code":"item_claimed","code":"x","message":"m"})", 0x5603},
      {"flat envelope", 409, {}, R"( {"code":"item_claimed","message":"mine"} )", K::ItemClaimed,
       "mailbox item claimed by another device: mine", 0x5507},
      {"array detail", 404, {}, R"({"error":["offer_not_found","gone"]})", K::OfferNotFound, "offer not found: gone",
       0x5901},
      {"null error, flat code", 410, {}, R"({"error":null,"code":"item_expired","message":"old"})", K::Expired,
       "mailbox item expired: old", 0x5504},
      {"wrong member type", 400, {}, R"({"code":5})", K::Server, R"(server error 400 (): {"code":5})", 0x5603},
      {"not JSON, first line kept", 502, {}, "<html>\nBad Gateway", K::Server, "server error 502 (): <html>", 0x5603},
      {"invalid UTF-8 replaced", 500, {}, "a\xFF" "b", K::Server, "server error 500 (): a\xEF\xBF\xBD" "b", 0x5603},
      {"trailing text", 404, {}, detail("not_found", "x") + "x", K::Server,
       "server error 404 (): " + detail("not_found", "x") + "x", 0x5603},
      {"rate_limited without Retry-After", 429, {}, detail("rate_limited", "wait"), K::RateLimited,
       "rate limited: wait", 0x5601},
      {"quota", 413, {}, detail("quota_item_too_large", "big"), K::QuotaItemTooLarge,
       "mailbox quota: item too large: big", 0x5501},
  };
  // Every row is checked with EXPECT and its label, so one run reports all the rows that fail
  // instead of stopping at the first.
  for (const auto& c : cases) {
    const ServerApiError e = error_from_response(c.status, c.retry, c.body);
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.display(), c.display) << c.what;
    EXPECT_EQ(e.catalogue_code(), c.code) << c.what;
    // These two fields are compared only for the kind that uses them; the table says nothing about
    // their value on other kinds.
    if (c.kind == K::RateLimited) EXPECT_EQ(e.retry_after_secs, c.retry) << c.what;
    if (c.kind == K::Server) EXPECT_EQ(e.http_status, c.status) << c.what;
  }
  // An unlisted code gives a row with an empty name, not a failure. The prefix check in the next
  // test relies on this to notice a code without a row.
  EXPECT_EQ(error_code::lookup(0x1234).name, "");
}

// Builds each kind directly, with no response behind it, so the codes here are the defaults that
// apply when no error_code overrides them. Server and clock skew need more than a message and are
// checked after the loop.
TEST(ServerErrors, EveryKindHasItsDisplayAndCatalogueRow) {
  const struct {
    K kind;
    const char* display;
    // The expected default code, written out so that a changed mapping fails here even if the new
    // code also has a catalogue row.
    std::uint16_t code;
  } kinds[] = {
      {K::Transport, "server transport error: m", 0x2601},
      {K::Decode, "server response decode error: m", 0x3601},
      {K::CertInvalid, "server rejected certificate: m", 0x5701},
      {K::DeviceFieldTooLong, "device field too long: m", 0x5C01},
      {K::DeviceLimit, "device limit reached for plan: m", 0x5C02},
      {K::UnknownAccount, "unknown account: m", 0x5C03},
      {K::DeviceRevoked, "device revoked: m", 0x5704},
      {K::AuthFailed, "server authentication failed: m", 0x5702},
      {K::RateLimited, "rate limited: m", 0x5601},
      {K::OtpExpired, "otp expired: m", 0x5C04},
      {K::OtpBadCode, "otp bad code: m", 0x5C05},
      {K::HandleNotFound, "handle not verified: m", 0x5C06},
      {K::BadRequest, "bad request: m", 0x5602},
      {K::QuotaItemTooLarge, "mailbox quota: item too large: m", 0x5501},
      {K::QuotaExceeded, "mailbox quota: pending total exceeded: m", 0x5502},
      {K::QuotaBandwidth, "mailbox quota: bandwidth exhausted: m", 0x5503},
      {K::Expired, "mailbox item expired: m", 0x5504},
      {K::ItemNotFound, "mailbox item not found: m", 0x5505},
      {K::ItemNotReady, "mailbox item not ready: m", 0x5506},
      {K::ItemClaimed, "mailbox item claimed by another device: m", 0x5507},
      {K::UsernameTaken, "username taken: m", 0x5C07},
      {K::UsernameInvalid, "username invalid: m", 0x5C08},
      {K::FriendNotFound, "not found: m", 0x5C09},
      {K::OfferNotFound, "offer not found: m", 0x5901},
      {K::OfferQuota, "offer quota exceeded: m", 0x5902},
      {K::EscrowNotFound, "recovery escrow not found: m", 0x5C0A},
      {K::EscrowStaleVersion, "recovery escrow stale version: m", 0x5C0B},
  };
  for (const auto& k : kinds) {
    const auto e = ServerApiError::of(k.kind, "m");
    EXPECT_EQ(e.display(), k.display);
    EXPECT_EQ(e.catalogue_code(), k.code) << k.display;
    // Ties the two tables together: the code must have a catalogue row, and that row must belong
    // to this error type and not to another one sharing the number.
    EXPECT_TRUE(error_code::lookup(k.code).name.starts_with("ServerApiError::")) << k.display;
  }
  // The display carries the server's epoch instead of a message, so the caller can see which time
  // to correct towards.
  EXPECT_EQ(ServerApiError::clock_skew(1700000000).display(),
            "server clock skew (server epoch 1700000000); retry with corrected ts");
  EXPECT_EQ(ServerApiError::clock_skew(1).catalogue_code(), 0x5703);
  // A 503 gets the same default code as the 500, 403 and 502 rows above: the status of a Server
  // error shows in its text, not in its catalogue code.
  EXPECT_EQ(ServerApiError::server("x", "m", 503).catalogue_code(), 0x5603);
}

}  // namespace
}  // namespace pn::server_api::http
