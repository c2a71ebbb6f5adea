// pnctl server-session: a core session's self-healing account-server client
// driven step by step from standard input, on a manual clock, so a test can
// line the server's request log up against what the client did.
//
// One JSON object per line; one answer line each:
//   {"op":"get_roster"}                  the roster read, signed by this device
//   {"op":"register"}                    this device's registration
//   {"op":"parallel","steps":[...]}      the steps at once; their answers in order
//   {"op":"advance","secs":N}            the clock moves on
//   {"op":"net_cost","reading":R}        the network cost the client reads
//   {"op":"link"}                        the stored link and the revocation notices
//   {"op":"revoke_device","device_id":D} another device of the account, signed by its key
//   {"op":"get_sync_fields"}             the pull, signed over its request path
//   {"op":"list_groups"}  {"op":"create_group","name":N}  {"op":"update_group","group_id":G,"name":N}
//   {"op":"delete_group","group_id":G}  {"op":"add_group_member","group_id":G,"account":A}
//   {"op":"remove_group_member","group_id":G,"account":A}
//   {"op":"ping"}                        the presence ping: the offers waiting
//   {"op":"create_offer","to_account":A,"total_size":N,"sealed_payload":B64}
//   {"op":"offer_status","offer_id":O}   {"op":"cancel_offer","offer_id":O}
//   {"op":"respond_offer","offer_id":O,"accept":true}
//   and the steps of server_session_ops.cpp, one per operation by its name
//   (mailbox_create, claim_username, create_share, put_recovery_escrow, ...)
//   and the session's share links (share_link_steps.cpp): create_share_link,
//   revoke_share_link, share_store

#include <future>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "server_session_ops.hpp"
#include "domain/crypto/server_contract.hpp"
#include "platform/clock/clock.hpp"
#include "platform/net_cost/registry.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "services/account_link/link_service.hpp"
#include "services/account_link/sync/sync_push.hpp"
#include "wires/server_api/paths.hpp"

namespace {

using nlohmann::ordered_json;

struct RevokedNotices final : pn::RosterListener {
  void on_roster_updated(std::vector<pn::DeviceCert>) override {}
  void on_account_revoked(std::string account_id, std::string handle) override {
    std::lock_guard lock(mutex);
    seen.push_back({{"account_id", account_id}, {"handle", handle}});
  }
  std::mutex mutex;
  ordered_json seen = ordered_json::array();
};

struct Reading final : pn::platform::net_cost::NetworkCostProvider {
  explicit Reading(std::uint8_t r) : value(r) {}
  std::uint8_t reading() override { return value; }
  std::uint8_t value;
};

ordered_json failure(const pn::ServerApiError& e) { return {{"ok", false}, {"error", e.display()}}; }

struct Driver {
  std::shared_ptr<pn::CoreSession> session;
  std::shared_ptr<pn::ManualClock> clock;
  std::shared_ptr<RevokedNotices> notices;

  // Signed as this device over the method, the path and ts.
  std::optional<pn::server_api::SignedHeaders> headers_for(std::string_view method, const std::string& path) {
    auto ids = session->identity_ids();
    if (!ids) return std::nullopt;
    const std::int64_t ts = clock->unix_now_ms() / 1000;
    const std::string message = pn::server_contract::request_signing_message(ids->account_id, "", method, path, ts);
    return pn::server_api::SignedHeaders{
        ids->device_id, pn::server_contract::sign_base64(pn::crypto::as_bytes(message), ids->signing_seed.span()), ts};
  }

  // The members with device_id, ts and sig over the body's digest.
  nlohmann::json signed_body(nlohmann::json members, std::string_view method, const std::string& path) {
    auto ids = session->identity_ids();
    if (!ids) return members;
    const std::int64_t ts = clock->unix_now_ms() / 1000;
    members["device_id"] = ids->device_id;
    members["ts"] = ts;
    const std::string digest = pn::crypto::contract_digest_hex(nlohmann::ordered_json(members));
    const std::string message =
        pn::server_contract::request_signing_message(ids->account_id, digest, method, path, ts);
    members["sig"] = pn::server_contract::sign_base64(pn::crypto::as_bytes(message), ids->signing_seed.span());
    return members;
  }

  ordered_json offers(const nlohmann::json& s, const std::string& op) {
    auto client = session->account_server_service().client();
    if (!client) return {{"ok", false}, {"error", client.error().display()}};
    auto& rt = session->runtime();
    const std::string offer_id = s.value("offer_id", "");
    if (op == "ping") {
      auto got = rt.block_on(client->presence_ping(signed_body(nlohmann::json::object(), "POST", "/api/v1/presence/ping")));
      if (!got) return failure(got.error());
      ordered_json list = ordered_json::array();
      for (const auto& o : got->pending_offers)
        list.push_back({{"offer_id", o.offer_id}, {"from_account", o.from_account}, {"total_size", o.total_size},
                        {"sealed_payload_len", o.sealed_payload.size()}, {"routing", o.routing}});
      return {{"ok", true}, {"pending_offers", list}, {"roster_version", got->roster_version.value_or(-1)}};
    }
    if (op == "create_offer") {
      nlohmann::json members{{"to_account", s.value("to_account", "")}, {"routing", nlohmann::json::object()},
                             {"total_size", s.value("total_size", 0)},
                             {"sealed_payload", s.value("sealed_payload", "")}};
      auto got = rt.block_on(client->create_offer(signed_body(std::move(members), "POST", "/api/v1/transfer/offers")));
      if (!got) return failure(got.error());
      return {{"ok", true}, {"offer_id", got->offer_id}, {"status", got->status}};
    }
    auto path = pn::server_api::fill_path("/api/v1/transfer/offers/{}", {offer_id});
    if (!path) return failure(path.error());
    if (op == "offer_status") {
      auto h = headers_for("GET", *path + "/status");
      if (!h) return {{"ok", false}, {"error", "no account"}};
      auto got = rt.block_on(client->offer_status(offer_id, std::move(*h)));
      if (!got) return failure(got.error());
      return {{"ok", true}, {"status", got->status}, {"responder_device", got->responder_device.value_or("")}};
    }
    if (op == "respond_offer") {
      nlohmann::json members{{"accept", s.value("accept", false)}};
      auto got = rt.block_on(client->respond_offer(offer_id, signed_body(std::move(members), "POST", *path + "/respond")));
      if (!got) return failure(got.error());
      return {{"ok", true}};
    }
    auto h = headers_for("DELETE", *path);
    if (!h) return {{"ok", false}, {"error", "no account"}};
    auto got = rt.block_on(client->cancel_offer(offer_id, std::move(*h)));
    if (!got) return failure(got.error());
    return {{"ok", true}};
  }

  ordered_json get_roster() {
    auto client = session->account_server_service().client();
    if (!client) return {{"ok", false}, {"error", client.error().display()}};
    auto ids = session->identity_ids();
    if (!ids) return {{"ok", false}, {"error", "no account"}};
    auto path = pn::server_api::fill_path("/api/v1/accounts/{}/roster", {ids->account_id});
    if (!path) return failure(path.error());
    const std::int64_t ts = clock->unix_now_ms() / 1000;
    const std::string message = pn::server_contract::request_signing_message(ids->account_id, "", "GET", *path, ts);
    pn::server_api::SignedHeaders headers{
        ids->device_id, pn::server_contract::sign_base64(pn::crypto::as_bytes(message), ids->signing_seed.span()), ts};
    auto got = session->runtime().block_on(client->get_roster(ids->account_id, std::move(headers)));
    if (!got) return failure(got.error());
    return {{"ok", true}, {"version", got->version}, {"devices", got->devices.size()},
            {"revocations", got->revocations.size()}};
  }

  ordered_json revoke(const nlohmann::json& s) {
    auto client = session->account_server_service().client();
    if (!client) return {{"ok", false}, {"error", client.error().display()}};
    auto id = session->identity();
    if (!id) return {{"ok", false}, {"error", "no account"}};
    pn::account_link::service::AccountKey key{id->account.public_key, id->account.seed};
    auto revoke = pn::account_link::service::send_signed_payload(
        std::move(*client), std::move(key), s.value("device_id", ""),
        session->account_server_service().status().roster_version, clock->unix_now_ms() / 1000);
    auto got = session->runtime().block_on(std::move(revoke));
    if (!got) return {{"ok", false}, {"error", pn::account_link::link_error_text(got.error())}};
    return {{"ok", true}, {"roster_version", *got}};
  }

  ordered_json sync_fields() {
    auto client = session->account_server_service().client();
    if (!client) return {{"ok", false}, {"error", client.error().display()}};
    auto ids = session->identity_ids();
    if (!ids) return {{"ok", false}, {"error", "no account"}};
    // The pull signs its own five-member message, not the request message.
    const std::int64_t ts = clock->unix_now_ms() / 1000;
    const std::string message = pn::server_api::ops::sync_pull_message(ids->account_id, ts);
    pn::server_api::SignedHeaders h{
        ids->device_id, pn::server_contract::sign_base64(pn::crypto::as_bytes(message), ids->signing_seed.span()), ts};
    auto got = session->runtime().block_on(client->get_sync_fields(ids->account_id, std::move(h)));
    if (!got) {
      ordered_json out = failure(got.error());
      if (got.error().kind == pn::ServerApiError::Kind::ClockSkew) out["server_epoch"] = got.error().server_epoch;
      return out;
    }
    ordered_json fields = ordered_json::array();
    for (const auto& f : *got) fields.push_back({{"field", f.field}, {"revision", f.revision}, {"writer", f.writer}});
    return {{"ok", true}, {"fields", fields}};
  }

  ordered_json groups(const nlohmann::json& s, const std::string& op) {
    auto client = session->account_server_service().client();
    if (!client) return {{"ok", false}, {"error", client.error().display()}};
    if (!session->identity_ids()) return {{"ok", false}, {"error", "no account"}};
    auto& rt = session->runtime();
    auto entry = [](const pn::server_api::GroupEntry& g) {
      return ordered_json{{"group_id", g.group_id}, {"name", g.name}, {"owner", g.owner}, {"members", g.members}};
    };
    if (op == "list_groups") {
      auto h = headers_for("GET", "/api/v1/groups");
      auto got = rt.block_on(client->list_groups(std::move(*h)));
      if (!got) return failure(got.error());
      ordered_json list = ordered_json::array();
      for (const auto& g : *got) list.push_back(entry(g));
      return {{"ok", true}, {"groups", list}};
    }
    if (op == "create_group") {
      nlohmann::json members{{"name", s.value("name", "")}};
      auto got = rt.block_on(client->create_group(signed_body(std::move(members), "POST", "/api/v1/groups")));
      if (!got) return failure(got.error());
      return {{"ok", true}, {"group", entry(*got)}};
    }
    const std::string group_id = s.value("group_id", "");
    auto path = pn::server_api::fill_path("/api/v1/groups/{}", {group_id});
    if (!path) return failure(path.error());
    pn::server_api::ServerResult<void> got;
    if (op == "update_group") {
      nlohmann::json members{{"name", s.value("name", "")}};
      got = rt.block_on(client->update_group(group_id, signed_body(std::move(members), "PUT", *path)));
    } else if (op == "delete_group") {
      got = rt.block_on(client->delete_group(group_id, std::move(*headers_for("DELETE", *path))));
    } else if (op == "add_group_member") {
      nlohmann::json members{{"account", s.value("account", "")}};
      got = rt.block_on(client->add_group_member(group_id, signed_body(std::move(members), "POST", *path + "/members")));
    } else {
      const std::string account = s.value("account", "");
      auto member_path = pn::server_api::fill_path("/api/v1/groups/{}/members/{}", {group_id, account});
      if (!member_path) return failure(member_path.error());
      got = rt.block_on(client->remove_group_member(group_id, account, std::move(*headers_for("DELETE", *member_path))));
    }
    if (!got) return failure(got.error());
    return {{"ok", true}};
  }

  ordered_json reg() {
    auto linked = session->runtime().block_on(session->account_server_service().register_device());
    if (!linked) return {{"ok", false}, {"error", linked.error().display()}};
    return {{"ok", true}, {"roster_version", linked->roster_version}};
  }

  ordered_json link() {
    session->link_book().forget();
    const pn::LinkStatus s = session->account_server_service().status();
    std::lock_guard lock(notices->mutex);
    return {{"registered", s.registered}, {"revoked", s.revoked}, {"account_id", s.account_id},
            {"last_server_contact", s.last_server_contact_secs}, {"revoked_notices", notices->seen}};
  }

  ordered_json step(const nlohmann::json& s) {
    const std::string op = s.value("op", "");
    if (op == "get_roster") return get_roster();
    if (op == "register") return reg();
    if (op == "revoke_device") return revoke(s);
    if (op == "get_sync_fields") return sync_fields();
    if (op.ends_with("_group") || op.ends_with("_groups") || op.ends_with("_group_member")) return groups(s, op);
    if (op == "link") return link();
    if (op == "ping" || op == "create_offer" || op == "offer_status" || op == "respond_offer" || op == "cancel_offer")
      return offers(s, op);
    if (op == "advance") {
      clock->advance(std::chrono::seconds(s.value("secs", 0)));
      return {{"ok", true}};
    }
    if (op == "net_cost") {
      pn::platform::net_cost::set_provider(std::make_shared<Reading>(s.value("reading", std::uint8_t{255})));
      return {{"ok", true}};
    }
    if (op == "parallel") {
      std::vector<std::future<ordered_json>> running;
      for (const auto& inner : s.value("steps", nlohmann::json::array()))
        running.push_back(std::async(std::launch::async, [this, inner] { return step(inner); }));
      ordered_json out = ordered_json::array();
      for (auto& r : running) out.push_back(r.get());
      return out;
    }
    if (auto answer = pnctl::server_session::account_step(session, clock, s)) return *answer;
    if (auto answer = pnctl::server_session::share_link_step(session, s)) return *answer;
    return {{"ok", false}, {"error", "unknown step"}};
  }
};

}  // namespace

PNCTL_COMMAND(cmd_server_session, "server-session",
              "<data-dir> <base-url> <start-unix-ms> : drive the session's account-server client from stdin steps") {
  if (args.size() != 3) return pnctl::usage_error("server-session takes <data-dir> <base-url> <start-unix-ms>");
  std::int64_t start = 0;
  try {
    start = std::stoll(args[2]);
  } catch (const std::exception&) {
    return pnctl::usage_error("bad start time");
  }
  Driver d;
  d.clock = std::make_shared<pn::ManualClock>(start);
  pn::OpenOptions o;
  o.data_dir = args[0];
  o.clock = d.clock;
  auto opened = pn::CoreSession::open(std::move(o));
  if (!opened) {
    fmt::print(stderr, "pnctl: {}\n", opened.error().display());
    return 1;
  }
  d.session = *opened;
  *d.session->link_book().cells.signal_url.lock() = args[1];
  d.notices = std::make_shared<RevokedNotices>();
  d.session->roster_service().set_listener(d.notices);
  // A line at a time, so the test can script the server between steps.
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    auto step = nlohmann::json::parse(line, nullptr, false);
    if (!step.is_object()) return pnctl::usage_error("each line must be a JSON object");
    fmt::print("{}\n", d.step(step).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::fflush(stdout);
  }
  pn::platform::net_cost::set_provider(nullptr);
  pn::server_api::pool::reset_clients();
  return 0;
}
