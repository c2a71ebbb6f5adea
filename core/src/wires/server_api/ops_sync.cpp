#include "wires/server_api/ops_sync.hpp"

#include <array>
#include <charconv>

#include "domain/crypto/server_contract.hpp"
#include "wires/server_api/errors.hpp"
#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;

namespace {

// One optional sign, then decimal digits.
std::optional<std::int64_t> signed_number(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Days from 1970-01-01 to the proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
  }
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < value.size();) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') ++i;
    if (i > start) tokens.push_back(value.substr(start, i - start));
  }
  if (tokens.size() < 5) return std::nullopt;

  std::string_view day_text = tokens[1];
  if (!day_text.empty() && day_text.front() == '+') day_text.remove_prefix(1);
  std::uint32_t day = 0;
  {
    if (day_text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(day_text.data(), day_text.data() + day_text.size(), day);
    if (ec != std::errc() || end != day_text.data() + day_text.size()) return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (tokens[2] == kMonths[i]) month = i + 1;
  if (month == 0) return std::nullopt;
  const std::optional<std::int64_t> year = signed_number(tokens[3]);
  if (!year) return std::nullopt;

  std::vector<std::string_view> parts;
  std::string_view time = tokens[4];
  for (std::size_t at = 0;;) {
    const std::size_t colon = time.find(':', at);
    parts.push_back(time.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  std::array<std::int64_t, 3> hms{};
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::int64_t> v = signed_number(parts[static_cast<std::size_t>(i)]);
    if (!v) return std::nullopt;
    hms[static_cast<std::size_t>(i)] = *v;
  }
  if (day < 1 || day > 31 || hms[0] < 0 || hms[0] > 23 || hms[1] < 0 || hms[1] > 59 || hms[2] < 0 || hms[2] > 60)
    return std::nullopt;
  // Years far outside any clock would overflow the seconds: none then.
  if (*year < -1'000'000'000 || *year > 1'000'000'000) return std::nullopt;
  return days_from_civil(*year, month, day) * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2];
}

ServerResult<std::vector<SyncGetField>> read_sync_fields(std::string_view body) {
  auto r = http::decode_answer<SyncGetResp>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->fields);
}

ServerApiError skew_from(ServerApiError err, std::optional<std::int64_t> server_time) {
  if (err.kind == ServerApiError::Kind::AuthFailed && server_time && err.message.find("stale") != std::string::npos)
    return ServerApiError::clock_skew(*server_time);
  return err;
}

std::string sync_pull_message(std::string_view account_id, std::int64_t ts) {
  const nlohmann::ordered_json m{{"account_id", account_id}, {"method", "GET"}, {"path", "/api/v1/sync/fields"},
                                 {"ts", ts}, {"v", 1}};
  std::string out;
  server_contract::canonical_json(m, out);
  return out;
}

std::string sync_push_message(std::string_view account_id, const std::vector<SyncFieldWrite>& fields) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : fields)
    list.push_back({{"field", f.field}, {"revision", f.revision}, {"updated_at", f.updated_at}, {"value", f.value}});
  const nlohmann::ordered_json m{{"account_id", account_id}, {"fields", std::move(list)}, {"v", 1}};
  std::string out;
  server_contract::canonical_json(m, out);
  return out;
}

asio::awaitable<ServerResult<void>> put_sync_field(HttpServerApi api, std::string account_id,
                                                   std::string writer_device_id, std::string sig,
                                                   std::vector<SyncFieldWrite> fields) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& f : fields)
    list.push_back({{"field", std::move(f.field)}, {"revision", f.revision}, {"updated_at", f.updated_at},
                    {"value", nlohmann::json(std::move(f.value))}});
  nlohmann::json body{{"fields", std::move(list)}, {"sig", std::move(sig)},
                      {"writer_device_id", std::move(writer_device_id)}};
  auto call = lenient::make_call(Method::Put, "/api/v1/sync/{}/fields", {account_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return ServerResult<void>{};
}

asio::awaitable<ServerResult<std::vector<SyncGetField>>> get_sync_fields(HttpServerApi api, std::string account_id,
                                                                         SignedHeaders headers) {
  auto call =
      lenient::make_call(Method::Get, "/api/v1/sync/{}/fields", {account_id}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await http::send_any_status(std::move(api), std::move(*call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto [status, retry_after] = http::retry_after_secs(*answer);
  if (status < 200 || status > 299) {
    const auto dates = answer->values("date");
    std::optional<std::int64_t> server_time;
    if (!dates.empty()) server_time = parse_http_date(dates.front());
    co_return std::unexpected(skew_from(http::error_from_response(status, retry_after, answer->body), server_time));
  }
  co_return read_sync_fields(answer->body);
}

}  // namespace pn::server_api::ops
