/*
 * Runs one JSON step against the account server in the name of the session's account and reports
 * the outcome as JSON. account_step builds a Steps object for the step; its run finds the handler
 * by the "op" member, checks that an account exists and obtains a client before calling it. The
 * handlers read their inputs from the step, sign with the device or account key, block until the
 * work is done and answer with "ok" plus either results or an error text. Signing times come from
 * the caller's manual clock, so a script decides what time the server sees.
 */
#include "server_session_ops.hpp"

#include <functional>
#include <map>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "services/account_link/link_service.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/recovery/escrow.hpp"
#include "wires/server_api/ops_turn.hpp"
#include "wires/server_api/paths.hpp"

namespace pnctl::server_session {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using pn::server_api::SignedHeaders;
namespace link = pn::account_link::service;

ordered_json failure(const pn::ServerApiError& e) { return {{"ok", false}, {"error", e.display()}}; }
ordered_json failure(const pn::PnError& e) { return {{"ok", false}, {"error", e.display()}}; }
const ordered_json kOk{{"ok", true}};

// The text that gets hashed or signed. Signer and verifier must arrive at the same bytes, so build
// such messages through this and not through dump().
std::string canonical(const ordered_json& value) {
  std::string out;
  pn::server_contract::canonical_json(value, out);
  return out;
}

// Pieces of at most `piece` bytes, one per pull, so the upload is written as it is read.
struct PieceStream final : pn::server_api::BodyStream {
  // A piece size of 0 is raised to 1; otherwise next would return empty spans forever without
  // moving on.
  PieceStream(std::string b, std::size_t p) : bytes(std::move(b)), piece(p == 0 ? 1 : p) {}
  // Five bytes in pieces of 2 come out as 2, 2 and 1, and then as empty spans. The spans point
  // into bytes, so they hold only while the stream lives and bytes is left unchanged.
  std::expected<std::span<const std::uint8_t>, std::string> next() override {
    // at never passes bytes.size(), so the unsigned subtraction can't wrap.
    const std::size_t n = std::min(piece, bytes.size() - at);
    std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
    at += n;
    return out;
  }
  std::string bytes;
  std::size_t piece;
  std::size_t at = 0;
};

// Holds the state of a single step. The helpers read id_ and client_ without checking them, so
// handlers may only be entered through run, which makes sure both are set.
class Steps {
 public:
  // id_ is read through session_, not through s, which has been moved from by then. This relies on
  // session_ being declared before id_, since members are initialised in declaration order.
  Steps(std::shared_ptr<pn::CoreSession> s, std::shared_ptr<pn::ManualClock> c)
      : session_(std::move(s)), clock_(std::move(c)), id_(session_->identity()) {}

  // Returns nothing for an op that isn't in the table, even when there is no account; known ops
  // that fail answer with ok false. A missing "op" reads as "" and counts as unknown. A member of
  // the wrong JSON type makes value() throw, here and in the handlers, instead of falling back to
  // the default.
  std::optional<ordered_json> run(const json& s) {
    const std::string op = s.value("op", "");
    const auto& table = steps();
    auto it = table.find(op);
    if (it == table.end()) return std::nullopt;
    if (!id_) return ordered_json{{"ok", false}, {"error", "no account"}};
    auto client = session_->account_server_service().client();
    if (!client) return failure(client.error());
    // Points into the local result above, so it is good only until run returns. That is enough
    // because handlers finish their requests before they return; one that left work running would
    // use a dead client.
    client_ = &*client;
    return it->second(*this, s);
  }

 private:
  using Step = std::function<ordered_json(Steps&, const json&)>;

  // Whole seconds, rounded down for times after 1970: 1700000000999 ms gives 1700000000.
  std::int64_t now_s() const { return clock_->unix_now_ms() / 1000; }
  const std::string& aid() const { return id_->account_id; }
  const std::string& did() const { return id_->device_id; }

  // Blocks the calling thread until the request has finished, which lets handlers be written as
  // plain sequential code.
  template <class T>
  pn::server_api::ServerResult<T> wait(boost::asio::awaitable<pn::server_api::ServerResult<T>> a) {
    return session_->runtime().block_on(std::move(a));
  }

  // The device key over a message that carries ts.
  SignedHeaders device_headers(const std::string& message, std::int64_t ts) const {
    // ts must be the same value that went into the message, because it travels beside the
    // signature and the verifier needs it to rebuild the signed text.
    return {did(), pn::server_contract::sign_base64(pn::crypto::as_bytes(message), id_->device_seed.span()), ts};
  }
  SignedHeaders headers(std::string_view method, const std::string& path) const {
    const std::int64_t ts = now_s();
    // A request without a body signs an empty digest in the place where signed_body puts the
    // digest of its members.
    return device_headers(pn::server_contract::request_signing_message(aid(), "", method, path, ts), ts);
  }
  // For requests whose signature travels inside the JSON body. The members are taken by value and
  // come back with device_id, ts and sig added; entries of those names that the caller passed are
  // overwritten.
  json signed_body(json members, std::string_view method, const std::string& path) const {
    // Read once, so the ts in the body and the ts in the signed message can't differ.
    const std::int64_t ts = now_s();
    members["device_id"] = did();
    members["ts"] = ts;
    // The digest covers device_id and ts but not sig, which doesn't exist yet. Members added after
    // this point would not be covered by the signature.
    const std::string digest = pn::crypto::contract_digest_hex(ordered_json(members));
    const std::string message = pn::server_contract::request_signing_message(aid(), digest, method, path, ts);
    members["sig"] = pn::server_contract::sign_base64(pn::crypto::as_bytes(message), id_->device_seed.span());
    return members;
  }
  std::string purpose_sig(const std::string& handle, std::string_view purpose) const {
    // Signed with the account seed, unlike the request signatures above, which use the device
    // seed. The purpose is part of the message, so a signature made for one purpose doesn't fit
    // another.
    return link::sign(link::handle_purpose_message(aid(), handle, purpose), id_->account.seed);
  }
  link::AccountKey account_key() const { return {id_->account.public_key, id_->account.seed}; }
  link::DeviceKey device_key() const { return {did(), id_->device_seed}; }
  // The counterpart of wait for the account link service, whose calls fail with LinkError instead
  // of ServerApiError.
  template <class T>
  std::expected<T, pn::LinkError> wait_link(boost::asio::awaitable<std::expected<T, pn::LinkError>> a) {
    return session_->runtime().block_on(std::move(a));
  }
  static ordered_json link_failure(const pn::LinkError& e) {
    return {{"ok", false}, {"error", pn::account_link::link_error_text(e)}};
  }
  template <class T>
  static ordered_json link_done(const std::expected<T, pn::LinkError>& r) {
    return r ? kOk : link_failure(r.error());
  }
  static std::string path(std::string_view pattern, std::initializer_list<std::string_view> segments) {
    // A pattern that can't be filled comes back as an empty string, not as an error.
    auto p = pn::server_api::fill_path(pattern, segments);
    return p ? *p : std::string();
  }
  std::string block_message(std::string_view method, const std::string& p, const std::string& item,
                            std::int64_t block, std::int64_t ts, const std::string* body) const {
    // Block transfers sign this JSON object instead of the general request message, which ties the
    // signature to one item and one block number.
    ordered_json m{{"account_id", aid()}, {"block", block}, {"item_id", item}, {"method", method},
                   {"path", p},           {"ts", ts},       {"v", 1}};
    // A null body leaves the digest out, as for a GET. An empty but present body still gets one,
    // so the two cases sign different texts.
    if (body) m["body_sha256"] = pn::encoding::to_hex(pn::crypto::sha256(pn::crypto::as_bytes(*body)));
    return canonical(m);
  }
  static ordered_json done(const pn::server_api::ServerResult<void>& r) { return r ? kOk : failure(r.error()); }

  // ---- mailbox ----
  ordered_json mailbox(const json& s, const std::string& op) {
    auto& c = *client_;
    // Read up front for the branches that need it; mailbox_create and mailbox_list ignore it.
    const std::string item = s.value("item_id", "");
    const std::int64_t block = s.value("block", std::int64_t{0});
    if (op == "mailbox_create") {
      json m{{"to_account", s.value("to_account", "")}, {"to_device", s.value("to_device", "")},
             {"size_bytes", s.value("size_bytes", 0)},   {"block_size", s.value("block_size", 0)},
             {"block_count", s.value("block_count", 0)}, {"file_hash", s.value("file_hash", "")},
             {"ttl_seconds", s.value("ttl_seconds", 0)}};
      auto got = wait(c.mailbox_create(signed_body(std::move(m), "POST", "/api/v1/mailbox")));
      if (!got) return failure(got.error());
      return {{"ok", true}, {"item_id", got->item_id}, {"expires_at", got->expires_at}};
    }
    if (op == "mailbox_put_block" || op == "mailbox_get_block") {
      const std::string p = path("/api/v1/mailbox/{}/blocks/{}", {item, std::to_string(block)});
      // One reading of the clock serves both the signed message and the headers.
      const std::int64_t ts = now_s();
      if (op == "mailbox_put_block") {
        auto bytes = pn::encoding::base64_decode(s.value("bytes_b64", ""));
        // Text that isn't valid base64 turns into an empty block, which is still signed and sent,
        // so the step's answer is then the one for an empty upload.
        const std::string raw = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
        // The digest is taken over the decoded bytes, the same string that is uploaded, not over
        // the base64 text of the step.
        auto h = device_headers(block_message("POST", p, item, block, ts, &raw), ts);
        return done(wait(c.mailbox_put_block(item, block, raw, std::move(h))));
      }
      auto got = wait(c.mailbox_get_block(item, block, device_headers(block_message("GET", p, item, block, ts, nullptr), ts)));
      if (!got) return failure(got.error());
      return {{"ok", true}, {"bytes_b64", pn::encoding::base64_encode(pn::crypto::as_bytes(*got))}};
    }
    if (op == "mailbox_list") {
      auto got = wait(c.mailbox_list(headers("GET", "/api/v1/mailbox")));
      if (!got) return failure(got.error());
      // Starts as an array so that an empty mailbox prints as [] and not as null.
      ordered_json items = ordered_json::array();
      for (const auto& i : *got)
        items.push_back({{"item_id", i.item_id}, {"from_account", i.from_account}, {"size_bytes", i.size_bytes},
                         {"block_size", i.block_size}, {"block_count", i.block_count}});
      return {{"ok", true}, {"items", items}};
    }
    // Only mailbox_finalize and mailbox_complete get this far. The path is signed, so it has to
    // match the call made below.
    const std::string p = path(op == "mailbox_finalize" ? "/api/v1/mailbox/{}/finalize" : "/api/v1/mailbox/{}/complete",
                               {item});
    json body = signed_body(json::object(), "POST", p);
    if (op == "mailbox_finalize") return done(wait(c.mailbox_finalize(item, std::move(body))));
    // block_count is handed to the client beside the body and isn't one of the signed members.
    return done(wait(c.mailbox_complete(item, std::move(body), s.value("block_count", std::int64_t{0}))));
  }

  // ---- friends, blocks, usernames, friend keys ----
  ordered_json friends(const json& s, const std::string& op) {
    auto& c = *client_;
    // The account that the block, unblock, remove, key and device list steps act on; the request
    // steps read to_account or from_account instead.
    const std::string other = s.value("account", "");
    if (op == "claim_username") {
      const std::string name = s.value("username", "");
      // Carries a signature by the account key over the name and the purpose, not a signed device
      // body.
      return done(wait(c.claim_username(name, aid(), purpose_sig(name, "claim_username"))));
    }
    if (op == "send_friend_request")
      return done(wait(c.send_friend_request(
          signed_body({{"to_account", s.value("to_account", "")}}, "POST", "/api/v1/friends/request"))));
    if (op == "respond_friend_request")
      return done(wait(c.respond_friend_request(signed_body(
          {{"from_account", s.value("from_account", "")}, {"accept", s.value("accept", false)}}, "POST",
          "/api/v1/friends/respond"))));
    if (op == "block_account")
      return done(wait(c.block_account(signed_body({{"account", other}}, "POST", "/api/v1/blocks"))));
    if (op == "list_friend_requests") {
      auto got = wait(c.list_friend_requests(headers("GET", "/api/v1/friends/requests")));
      if (!got) return failure(got.error());
      ordered_json list = ordered_json::array();
      for (const auto& r : *got)
        list.push_back({{"from_account", r.from_account}, {"from_handle", r.from_handle}, {"created_at", r.created_at}});
      return {{"ok", true}, {"requests", list}};
    }
    // The listing ops have no body, so the signature goes in headers made for exactly this method
    // and path.
    if (op == "list_friends") {
      auto got = wait(c.list_friends(headers("GET", "/api/v1/friends")));
      if (!got) return failure(got.error());
      ordered_json list = ordered_json::array();
      for (const auto& f : *got) list.push_back({{"account", f.account}, {"username", f.username}});
      return {{"ok", true}, {"friends", list}};
    }
    if (op == "remove_friend")
      return done(wait(c.remove_friend(other, headers("DELETE", path("/api/v1/friends/{}", {other})))));
    if (op == "unblock_account")
      return done(wait(c.unblock_account(other, headers("DELETE", path("/api/v1/blocks/{}", {other})))));
    if (op == "get_friend_keys") {
      auto got = wait(c.get_friend_keys(other, headers("GET", path("/api/v1/friends/{}/keys", {other}))));
      if (!got) return failure(got.error());
      // The friends service's check: each certificate under the friend's account key.
      std::size_t verified = 0;
      auto pub = pn::encoding::base64_decode(got->account_pubkey);
      // A key that doesn't decode to 32 bytes leaves verified at 0, but the step still reports ok.
      // Compare verified with devices to judge the answer: with three certificates of which two
      // check out, devices is 3 and verified is 2.
      if (pub && pub->size() == 32) {
        pn::crypto::PublicKey32 key{};
        std::copy(pub->begin(), pub->end(), key.begin());
        for (const auto& cert : got->devices) verified += pn::server_contract::verify_device_cert(cert, key) ? 1 : 0;
      }
      ordered_json fields = ordered_json::array();
      for (const auto& f : got->x25519_fields) fields.push_back({{"field", f.field}, {"writer", f.writer}});
      return {{"ok", true},           {"roster_version", got->roster_version}, {"devices", got->devices.size()},
              {"verified", verified}, {"revocations", got->revocations.size()}, {"x25519_fields", fields}};
    }
    // Both device-acl ops use this path; what sets their signatures apart is the method, PUT or
    // GET, and the body digest.
    const std::string p = path("/api/v1/friends/{}/device-acl", {other});
    if (op == "put_friend_device_acl")
      return done(wait(c.put_friend_device_acl(
          other, signed_body({{"device_ids", s.value("device_ids", json::array())}}, "PUT", p))));
    // Reached for get_friend_device_acl, the one name of this group without a branch of its own. A
    // further name routed to this handler needs a branch above, or it would run this request.
    auto got = wait(c.get_friend_device_acl(other, headers("GET", p)));
    if (!got) return failure(got.error());
    return {{"ok", true}, {"device_ids", *got}};
  }

  // ---- shares ----
  ordered_json shares(const json& s, const std::string& op) {
    auto& c = *client_;
    const std::string share = s.value("share_id", "");
    if (op == "create_share") {
      // Makes n equal bytes as base64. The share's salt, verifier, wrapped key and manifest are
      // fixed filler of set lengths, so the step exercises the request and not the encryption.
      const auto b64 = [](std::size_t n, std::uint8_t fill) {
        return pn::encoding::base64_encode(std::vector<std::uint8_t>(n, fill));
      };
      json m{{"salt", b64(16, 1)},      {"verifier", b64(32, 2)},
             {"wrapped_k", b64(48, 3)}, {"sealed_manifest", b64(40, 4)},
             {"blob_sizes", s.value("blob_sizes", json::array())}, {"chunk_size", 1048592}};
      auto got = wait(c.create_share(signed_body(std::move(m), "POST", "/api/share")));
      if (!got) return failure(got.error());
      return {{"ok", true}, {"share_id", got->share_id}, {"expires_at", got->expires_at}};
    }
    if (op == "put_share_blob") {
      const std::int64_t index = s.value("index", std::int64_t{0});
      auto bytes = pn::encoding::base64_decode(s.value("bytes_b64", ""));
      std::string raw = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
      // Defaults to the decoded size, but a step may state another length to see how a mismatch is
      // handled. It has to be read before raw is moved into the stream on the next line.
      const std::uint64_t length = s.value("length", static_cast<std::uint64_t>(raw.size()));
      // With the default piece, 150000 bytes go out as 65536, 65536 and 18928. Shared ownership
      // keeps the bytes alive for as long as the upload holds the stream.
      auto body = std::make_shared<PieceStream>(std::move(raw), s.value("piece", std::size_t{65536}));
      return done(wait(c.put_share_blob(share, index, headers("PUT", path("/api/share/{}/blob/{}", {share, std::to_string(index)})),
                                        std::move(body), length)));
    }
    if (op == "complete_share")
      return done(wait(c.complete_share(share, signed_body(json::object(), "POST", path("/api/share/{}/complete", {share})))));
    // What is left is delete_share, so a new name in this group needs its own branch before this
    // line.
    return done(wait(c.delete_share(share, headers("DELETE", path("/api/share/{}", {share})))));
  }

  // ---- push and usage ----
  ordered_json push(const json& s, const std::string& op) {
    auto& c = *client_;
    if (op == "register_push")
      return done(wait(c.register_push(signed_body({{"endpoint", s.value("endpoint", "")}}, "POST", "/api/v1/push/register"))));
    // Uses the same path as register_push; the signed method is what tells the two requests apart.
    if (op == "unregister_push")
      return done(wait(c.unregister_push(signed_body({{"endpoint", s.value("endpoint", "")}}, "DELETE", "/api/v1/push/register"))));
    if (op == "push_wake")
      return done(wait(c.push_wake(signed_body({{"kind", s.value("kind", "")}}, "POST", "/api/v1/push/wake"))));
    // The remaining op, account_usage, goes through the link service, so its errors are worded by
    // link_failure and not by failure.
    auto got = wait_link(link::account_usage(c, id_->account.public_key, device_key(), now_s()));
    if (!got) return link_failure(got.error());
    ordered_json lanes = ordered_json::array();
    for (const auto& l : got->lanes)
      lanes.push_back({{"lane", l.lane}, {"used_bytes", l.used_bytes}, {"limit_bytes", l.limit_bytes}, {"metered", l.metered}});
    return {{"ok", true}, {"account_id", got->account_id}, {"plan_id", got->plan_id}, {"month", got->month}, {"lanes", lanes}};
  }

  // ---- recovery ----
  static std::array<std::uint8_t, 16> entropy_of(const json& s) {
    std::array<std::uint8_t, 16> e{};
    // All 16 bytes get the same value, 7 unless the step says otherwise, and the cast keeps only
    // the low byte, so 263 also gives 7. Writing an escrow and opening it again need the same
    // fill.
    e.fill(static_cast<std::uint8_t>(s.value("entropy_fill", 7)));
    return e;
  }
  ordered_json recovery(const json& s, const std::string& op) {
    auto& c = *client_;
    // Sent with the handle alone and no signature, as the caller of a recovery may have no key
    // left to sign with.
    if (op == "request_recovery_otp") return done(wait(c.request_recovery_otp(s.value("handle", ""))));
    if (op == "put_recovery_escrow") {
      // The escrow writer through the session's own adapter.
      auto up = session_->runtime().block_on(pn::recovery::upload_escrow(
          session_->account_server_service().escrow_server(), aid(), did(), id_->device_seed, entropy_of(s),
          s.value("blob_version", std::uint64_t{1}), id_->account.seed, clock_->unix_now_ms()));
      if (!up) return {{"ok", false}, {"error", pn::to_pn_error(std::move(up.error())).display()}};
      return kOk;
    }
    if (op == "update_escrow") {
      // The stored record as given, then the writer the reveal and the
      // rotation use; the answer is the version the key store kept.
      pn::RecoveryRecord record;
      const auto e = entropy_of(s);
      record.entropy = pn::crypto::SecretArray<16>(std::span<const std::uint8_t, 16>(e));
      // Lets a script choose the version the update starts from; without stored_version it is 0.
      record.escrow_version = s.value("stored_version", std::uint64_t{0});
      // Replaces the recovery record in the session's own key store, and the replacement stays
      // there after the step, even if the update then fails.
      if (auto r = session_->keystore().set_recovery(record); !r) return failure(r.error());
      auto writer = session_->account().escrow_writer();
      if (!writer) return failure(writer.error());
      if (auto r = pn::recovery::update_escrow(*writer, record, id_->account.seed.span()); !r) return failure(r.error());
      // Read back from the key store, not from the local record, so the answer shows what was
      // really kept. The record is present because set_recovery succeeded above.
      return {{"ok", true}, {"escrow_version", session_->keystore().recovery_record()->escrow_version}};
    }
    auto got = wait(c.fetch_recovery_escrow(s.value("handle", ""), s.value("code", "")));
    if (!got) return failure(got.error());
    auto opened = pn::recovery::open_escrow_blob(got->blob, entropy_of(s));
    // False both when the blob doesn't open with this entropy and when it holds another seed.
    // Either way the step reports ok, since the fetch itself worked, so a script has to check
    // opens_to_account_seed.
    const bool same = opened && std::equal(opened->account_seed.span().begin(), opened->account_seed.span().end(),
                                           id_->account.seed.span().begin());
    return {{"ok", true}, {"blob_version", got->blob_version}, {"opens_to_account_seed", same}};
  }

  // ---- directory, handles, codes, deletion ----
  ordered_json directory(const json& s, const std::string& op) {
    auto& c = *client_;
    // Steps that lack a handle or a code pass on empty strings, leaving it to the call to refuse
    // them.
    const std::string handle = s.value("handle", "");
    const std::string code = s.value("code", "");
    // The handle ops up to set_primary_handle take the account key; resolve_handle and
    // delete_account below bring in the device key.
    if (op == "request_handle_otp") return link_done(wait_link(link::request_handle_otp(c, account_key(), handle)));
    if (op == "verify_handle_otp") return link_done(wait_link(link::verify_handle(c, account_key(), handle, code)));
    if (op == "request_delete_account_otp")
      return link_done(wait_link(link::request_delete_account_otp(c, account_key(), handle)));
    if (op == "request_change_primary_otp")
      return link_done(wait_link(link::request_change_primary_otp(c, account_key(), handle)));
    if (op == "request_remove_handle_otp")
      return link_done(wait_link(link::request_remove_handle_otp(c, account_key(), handle)));
    if (op == "remove_handle") return link_done(wait_link(link::remove_handle(c, account_key(), handle, code)));
    // Unlike remove_handle, this call takes the current time as well.
    if (op == "set_primary_handle")
      return link_done(wait_link(link::set_primary_handle(c, account_key(), handle, code, now_s())));
    if (op == "resolve_handle") {
      // The server's own error text, not the page's conversion of it.
      auto got = wait(c.resolve_handle(handle, link::resolve_headers(aid(), did(), handle, now_s(), id_->device_seed)));
      if (!got) return failure(got.error());
      return {{"ok", true}, {"account_id", *got}};
    }
    // Any name of this group without a branch above ends up here and deletes the account. When
    // adding an op to the table for this handler, add its branch first.
    auto got = wait_link(link::delete_account(c, id_->account.public_key, device_key(), code, now_s()));
    if (!got) return link_failure(got.error());
    return {{"ok", true}, {"receipt_id", got->receipt_id}, {"deleted_at", got->deleted_at},
            {"tables_purged", got->tables_purged}};
  }

  // ---- TURN credential and the sync push ----
  ordered_json turn(const json&, const std::string&) {
    auto got = wait(pn::server_api::ops::get_turn_credentials(client_->inner(), headers("GET", "/api/v1/turn/credentials")));
    if (!got) return failure(got.error());
    // Reports the length of the password and not the password, so the credential doesn't land in
    // the step's output.
    return {{"ok", true}, {"username", got->username}, {"uris", got->uris}, {"ttl_secs", got->ttl_secs},
            {"mode", got->mode}, {"password_len", got->password.size()}};
  }
  ordered_json sync_push(const json& s, const std::string&) {
    std::vector<pn::server_api::SyncFieldWrite> fields;
    // A missing list gives an empty push. Members missing from an entry become an empty name, a
    // null value, revision 0 and time 0.
    for (const auto& f : s.value("fields", json::array()))
      fields.push_back({f.value("field", ""), ordered_json(f.value("value", json())), f.value("revision", std::int64_t{0}),
                        f.value("updated_at", std::int64_t{0})});
    // One signature by the device key covers the whole list. It must be made before fields is
    // moved into the request below, and the list must not change in between.
    const std::string sig = pn::server_contract::sign_base64(
        pn::crypto::as_bytes(pn::server_api::ops::sync_push_message(aid(), fields)), id_->device_seed.span());
    return done(wait(client_->put_sync_field(aid(), did(), sig, std::move(fields))));
  }

  static const std::map<std::string, Step>& steps() {
    // Built once, on the first lookup, and shared by later Steps objects. The entries take the
    // Steps object as an argument and hold no reference to one.
    static const std::map<std::string, Step> table = [] {
      std::map<std::string, Step> t;
      auto add = [&t](std::initializer_list<const char*> names, ordered_json (Steps::*f)(const json&, const std::string&)) {
        // A handler serves several names, so each entry keeps its own copy of the name and passes
        // it on as op. emplace keeps the first entry, so a name listed twice would stay with the
        // earlier handler.
        for (const char* n : names) t.emplace(n, [f, op = std::string(n)](Steps& self, const json& s) { return (self.*f)(s, op); });
      };
      add({"mailbox_create", "mailbox_put_block", "mailbox_finalize", "mailbox_list", "mailbox_get_block",
           "mailbox_complete"},
          &Steps::mailbox);
      add({"claim_username", "send_friend_request", "list_friend_requests", "respond_friend_request", "list_friends",
           "remove_friend", "block_account", "unblock_account", "get_friend_keys", "put_friend_device_acl",
           "get_friend_device_acl"},
          &Steps::friends);
      add({"create_share", "put_share_blob", "complete_share", "delete_share"}, &Steps::shares);
      add({"register_push", "unregister_push", "push_wake", "account_usage"}, &Steps::push);
      add({"request_recovery_otp", "put_recovery_escrow", "fetch_recovery_escrow", "update_escrow"}, &Steps::recovery);
      add({"request_handle_otp", "verify_handle_otp", "resolve_handle", "request_delete_account_otp", "delete_account",
           "set_primary_handle", "request_change_primary_otp", "request_remove_handle_otp", "remove_handle"},
          &Steps::directory);
      add({"turn_credentials"}, &Steps::turn);
      add({"put_sync_field"}, &Steps::sync_push);
      return t;
    }();
    return table;
  }

  // Must stay declared ahead of id_, whose initialiser reads it.
  std::shared_ptr<pn::CoreSession> session_;
  std::shared_ptr<pn::ManualClock> clock_;
  // A copy taken when the object is built; it is empty when the session has no account, and run
  // then answers "no account".
  std::optional<pn::AccountIdentity> id_;
  // Not owned. Null until run sets it for the handler it is about to call.
  pn::HealingServerApi* client_ = nullptr;
};

}  // namespace

std::optional<ordered_json> account_step(const std::shared_ptr<pn::CoreSession>& session,
                                         const std::shared_ptr<pn::ManualClock>& clock, const json& step) {
  // A new object for each step, so the identity is read from the session again and a change made
  // between two steps is seen by the second.
  Steps steps(session, clock);
  return steps.run(step);
}

}  // namespace pnctl::server_session
