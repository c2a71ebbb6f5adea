/*
 * Turns a parsed request into a status, a JSON body and a decision on keeping the connection open.
 * refuse_before_body judges large requests by their head alone, while route_data_request picks the
 * handler. The buffered handlers pass their registry work to ctx.offload and get the result back
 * through locals the job captures by reference. Refusals travel as short codes, which status_of
 * and error_body turn into the answer.
 */
#include "transports/lan/server/routes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "domain/record/record.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;

namespace {

RouteReply refusal(std::string_view code, bool keep_open) { return {status_of(code), error_body(code), keep_open}; }

std::string prepare_answer(const PrepareOutcome& out) {
  nlohmann::ordered_json j;
  j["session_id"] = out.session_id;
  // Set explicitly so that an outcome without tokens still gives an empty object, not null.
  j["tokens"] = nlohmann::ordered_json::object();
  for (const auto& [fid, token] : out.tokens) j["tokens"][fid] = token;
  j["upload_stream"] = true;
  return j.dump();
}

asio::awaitable<RouteReply> prepare_route(const http::LanRequest& req, ServerContext& ctx) {
  const std::string_view text(reinterpret_cast<const char*>(req.body.data()), req.body.size());
  auto body = record::read<transfer::PrepareUploadBody>(text);
  if (!body) co_return refusal("bad-body", req.keep_alive);
  if (auto limits = transfer::check_prepare_limits(body->files); !limits) {
    log::debug(log_targets::wire_lan, {{"error", std::string(limits.error())}},
               "a prepare-upload past the offered-file caps is refused");
    co_return refusal("bad-body", req.keep_alive);
  }
  // The outer optional stays empty when the job never ran, which ends the connection; the inner
  // expected carries the registry's own refusal, after which the connection may stay open. The job
  // writes into this coroutine's frame, so the frame must outlive it.
  std::optional<std::expected<PrepareOutcome, std::string>> out;
  std::function<void()> job = [&] { out = ctx.registry->prepare_upload(*body); };
  if (!co_await ctx.offload->run(job) || !out) co_return refusal("engine", false);
  if (!*out) co_return refusal(out->error(), req.keep_alive);
  (*out)->events.deliver();
  co_return RouteReply{200, prepare_answer(**out), req.keep_alive};
}

asio::awaitable<RouteReply> upload_route(const http::LanRequest& req, ServerContext& ctx) {
  auto q = upload_query(req);
  if (!q) co_return refusal("missing-params", req.keep_alive);
  std::optional<std::expected<void, UploadRefusal>> answer;
  std::function<void()> job = [&] {
    PendingEvents events;
    answer = ctx.registry->upload(q->session_id, q->file_id, q->token, q->offset, req.body, events);
    // Delivered inside the job, for a refused upload as well as an accepted one, and before the
    // answer goes out.
    events.deliver();
  };
  if (!co_await ctx.offload->run(job) || !answer) co_return refusal("ingest-io", false);
  if (!*answer) {
    log::debug(log_targets::wire_lan, {{"code", answer->error().code}, {"error", answer->error().message}},
               "a buffered upload was refused");
    co_return refusal(answer->error().code, req.keep_alive);
  }
  co_return RouteReply{200, {}, req.keep_alive};
}

}  // namespace

int status_of(std::string_view code) {
  static constexpr std::pair<std::string_view, int> kTable[] = {
      {"not-found", 404},          {"info-disabled", 403},       {"bad-body", 400},
      {"bad-session-id", 400},     {"bad-eph", 400},             {"eph-mismatch", 403},
      {"bad-file-id", 400},        {"bad-block-hash", 400},      {"bad-merkle", 400},
      {"merkle-mismatch", 400},    {"block-size", 400},          {"bad-sha256", 400},
      {"csprng", 500},             {"seed-copy", 500},           {"engine", 400},
      {"seed-prefix-rehash", 400}, {"missing-params", 400},      {"unknown-session", 403},
      {"unknown-file", 403},       {"invalid-token", 403},       {"stream-in-flight", 409},
      {"non-boundary-offset", 400}, {"stream-arm", 500},         {"truncated-frame-header", 400},
      {"truncated-frame-body", 400}, {"verification-failed", 500}, {"ingest-io", 500},
      {"too-many-sessions", 503},  {"could-not-write-download", 500},
  };
  for (const auto& [c, s] : kTable)
    if (c == code) return s;
  // A code absent from the table is answered as a server error, so a new client-side refusal needs
  // its own entry.
  return 500;
}

// The code is inserted without JSON escaping, so it must hold no quotes, backslashes or control
// characters.
std::string error_body(std::string_view code) { return fmt::format("{{\"error\":\"{}\"}}", code); }

std::optional<UploadQuery> upload_query(const http::LanRequest& req) {
  auto text = [&](std::string_view key) -> std::string {
    auto it = req.query.find(std::string(key));
    return it == req.query.end() ? std::string{} : it->second;
  };
  UploadQuery q{text("sessionId"), text("fileId"), text("token"), http::parse_length(text("offset"))};
  // An absent parameter and an empty one count the same. Only the two ids are required here; token
  // and offset go on to the registry unchecked.
  if (q.session_id.empty() || q.file_id.empty()) return std::nullopt;
  return q;
}

namespace {

// The result points into req.path, so it must not outlive the request.
std::string_view route_of(const http::LanRequest& req) {
  if (req.method != "POST" || !req.path.starts_with(http::kPrefix)) return {};
  return std::string_view(req.path).substr(http::kPrefix.size());
}

}  // namespace

bool body_wanted(const http::LanRequest& req) {
  const auto route = route_of(req);
  return route == "/prepare-upload" || route == "/upload";
}

std::optional<RouteReply> refuse_before_body(const http::LanRequest& req, ServerContext& ctx) {
  // Small bodies are read and checked in the usual order.
  if (req.content_length <= kUncheckedBodyBytes) return std::nullopt;
  const auto route = route_of(req);
  if (route == "/prepare-upload" && !ctx.registry->holds_transfer_key()) {
    log::debug(log_targets::wire_lan,
               "a prepare-upload came while this device holds no transfer key; it is refused unread");
    // The connection cannot stay open: the unread body would otherwise be taken for the next
    // request's head.
    return refusal("unknown-session", false);
  }
  if (route != "/upload") return std::nullopt;
  auto q = upload_query(req);
  if (!q) return refusal("missing-params", false);
  // This early check spares reading a body that would be refused anyway. It claims nothing, so
  // upload_route still puts the same ids and token to the registry once the body is in.
  if (auto code = ctx.registry->upload_refusal(q->session_id, q->file_id, q->token)) {
    log::debug(log_targets::wire_lan, {{"code", *code}},
               "a buffered upload into nothing the registry holds is refused unread");
    return refusal(*code, false);
  }
  return std::nullopt;
}

// The request is taken by value so that this coroutine's frame owns it while the handlers, which
// hold it by reference, are suspended.
asio::awaitable<std::optional<RouteReply>> route_data_request(http::LanRequest req, ServerContext& ctx,
                                                              RequestBody* body) {
  const std::string_view path = req.path;
  const bool prefixed = path.starts_with(http::kPrefix);
  const std::string_view route = prefixed ? path.substr(http::kPrefix.size()) : std::string_view{};
  if (prefixed && route == "/info") co_return refusal("info-disabled", req.keep_alive);
  // Tested before the POST check because is_stream_route judges the method itself. Without a body
  // reader a stream request falls through to the routes below.
  if (body != nullptr && http::is_stream_route(req.method, req.path)) co_return co_await stream_upload(req, ctx, *body);
  if (req.method != "POST") co_return refusal("not-found", req.keep_alive);
  if (prefixed && route == "/prepare-upload") co_return co_await prepare_route(req, ctx);
  if (prefixed && route == "/upload") co_return co_await upload_route(req, ctx);
  co_return refusal("not-found", req.keep_alive);
}

}  // namespace pn::transports::lan
