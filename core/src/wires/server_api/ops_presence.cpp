#include "wires/server_api/ops_presence.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;
using lenient::Json;

namespace {

bool is_device_id(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::vector<std::string>> friend_devices(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  if (const Json* devices = lenient::member(e, "devices"); devices && devices->is_array()) {
    std::vector<std::string> out;
    for (const auto& d : *devices) {
      const Json* online = lenient::member(d, "online");
      const Json* id = lenient::member(d, "device_id");
      if (online && online->is_boolean() && online->get<bool>() && id && id->is_string())
        out.push_back(id->get<std::string>());
    }
    return out;
  }
  return lenient::strings(e, "online_devices");
}

std::map<std::string, std::vector<std::uint8_t>> lan_candidates(const Json& answer) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  const Json* m = lenient::member(answer, "lan_candidates");
  if (!m || !m->is_object()) return out;
  std::vector<std::pair<std::string_view, const Json*>> named;
  for (auto it = m->begin(); it != m->end(); ++it)
    if (is_device_id(it.key())) named.emplace_back(it.key(), &it.value());
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (named.size() > kLanCandidateMembers) named.resize(kLanCandidateMembers);
  for (const auto& [name, value] : named) {
    if (!value->is_string()) continue;
    auto raw = encoding::base64_decode(value->get_ref<const std::string&>());
    if (!raw || raw->empty() || raw->size() > kLanCandidateBytes) continue;
    out.insert_or_assign(std::string(name), std::move(*raw));
  }
  return out;
}

}  // namespace

PresencePing read_presence_ping(const Json& answer) {
  PresencePing p;
  for (const auto& e : lenient::elements(answer, "pending_offers")) {
    PendingOffer o;
    o.sealed_payload = lenient::bytes(e, "sealed_payload");
    o.offer_id = lenient::text(e, "offer_id");
    o.from_account = lenient::text(e, "from_account");
    if (const Json* r = lenient::member(e, "routing")) o.routing = *r;
    o.total_size = lenient::integer(e, "total_size");
    p.pending_offers.push_back(std::move(o));
  }
  for (const auto& e : lenient::elements(answer, "friend_presence"))
    p.friend_presence.push_back({lenient::text(e, "account"), friend_devices(e), lenient::flag(e, "online")});
  for (const auto& e : lenient::elements(answer, "mailbox_notify"))
    p.mailbox_notify.push_back(
        {lenient::text(e, "item_id"), lenient::text(e, "from_account"), lenient::integer(e, "size_bytes")});
  p.friend_requests = lenient::strings(answer, "friend_requests").value_or(std::vector<std::string>{});
  for (const auto& e : lenient::elements(answer, "sent_receipts"))
    p.sent_receipts.push_back({lenient::text(e, "item_id"), lenient::text(e, "state")});
  p.roster_version = lenient::fitting_int(lenient::member(answer, "roster_version"));
  p.online_devices = lenient::strings(answer, "online_devices");
  p.lan_candidates = lan_candidates(answer);
  return p;
}

asio::awaitable<ServerResult<PresencePing>> presence_ping(HttpServerApi api, nlohmann::json document) {
  http::Call call;
  call.method = Method::Post;
  call.path = "/api/v1/presence/ping";
  call.body = std::move(document);
  auto answer = co_await http::send(std::move(api), std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto doc = lenient::document(answer->body);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_presence_ping(*doc);
}

}  // namespace pn::server_api::ops
