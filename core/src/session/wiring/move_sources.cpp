/*
 * Turns the outcomes of account, server and recovery calls into the step results the account move
 * acts on: done, retry, conflict or refused. A step with nothing to do, or with a failure judged
 * final, may also report done, so done means that no further attempt is needed rather than that
 * the call succeeded. The old escrow and the revocations go through the plain inner client, the
 * registration and the new escrow through the account service. A small class answers where this
 * device stands, and the full context embeds it, so both give the same answers.
 */
#include "session/wiring/move_sources.hpp"

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "identity/rotation_store.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "session/account/account_service.hpp"
#include "session/account/escrow_writer.hpp"
#include "session/account_server/account_server.hpp"
#include "services/account_link/revoked_link.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/seed_epoch/seed_epoch_service.hpp"
#include "session/signal/presence.hpp"
#include "wires/server_api/ops_account.hpp"
#include "wires/server_api/ops_push_recovery.hpp"

namespace pn::account_move {

namespace {

constexpr std::string_view kPresenceTarget = "pn::svc::presence";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The escrow of an account this device is leaving, put without the
// self-healing client: a refusal there concerns that account alone and
// parks nothing.
class PlainEscrowServer final : public recovery::EscrowServer {
 public:
  explicit PlainEscrowServer(server_api::HttpServerApi http) : http_(std::move(http)) {}
  // The ordered body becomes a plain `nlohmann::json`, whose keys sort by name. The server's
  // answer is dropped: success is an empty object.
  boost::asio::awaitable<std::expected<nlohmann::json, ServerApiError>> put_recovery_escrow(
      nlohmann::ordered_json body) override {
    auto put = co_await server_api::ops::put_recovery_escrow(http_, nlohmann::json(std::move(body)));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return nlohmann::json::object();
  }
  boost::asio::awaitable<std::expected<void, ServerApiError>> request_recovery_otp(std::string handle) override {
    co_return co_await server_api::ops::request_recovery_otp(http_, std::move(handle));
  }
  boost::asio::awaitable<std::expected<server_api::EscrowBlob, ServerApiError>> fetch_recovery_escrow(
      std::string handle, std::string otp_code) override {
    co_return co_await server_api::ops::fetch_recovery_escrow(http_, std::move(handle), std::move(otp_code));
  }

 private:
  server_api::HttpServerApi http_;
};

// A failure the server may not repeat (it was down, or the answer was lost).
bool passing(const PnError& e) {
  // The test reads the message text, so it depends on wording made elsewhere. A message holding
  // "server 503" passes; one holding "server 404" does not, unless another of the tests matches.
  return e.kind() == ErrorKind::Transport || contains(e.message(), "server 5") ||
         contains(e.message(), "rate limited") || contains(e.message(), "(internal");
}

// Done here also covers giving up: a terminal error would not change on another try, so only the
// other classes are retried.
Step of_server(const ServerApiError& e) {
  return server_heal::error_class(e) == server_heal::HealClass::Terminal ? Step::Done : Step::Retry;
}

class StandingSources final : public MoveStanding {
 public:
  explicit StandingSources(MoveStandingParts parts) : p_(std::move(parts)) {}

  std::optional<std::string> account_id() override { return p_.identity->account_id(); }

  // The rotation store lists retired accounts as hex public keys, and `key_id_hex` turns each into
  // the form of an account id. An entry that does not decode to 32 bytes is skipped. A store that
  // cannot be opened gives an empty set, which looks the same as having no retired accounts.
  std::set<std::string> retired_accounts() override {
    std::set<std::string> out;
    auto store = RotationStore::open(p_.identity->data_dir(), *p_.identity);
    if (!store) return out;
    for (const auto& hex : store->retired())
      if (auto pub = encoding::from_hex_array<32>(hex)) out.insert(key_id_hex(*pub));
    return out;
  }

  std::int64_t roster_version() override { return p_.server->status().roster_version; }

 private:
  const MoveStandingParts p_;
};

class MoveSources final : public MoveContext {
 public:
  explicit MoveSources(MoveSourcesParts parts) : p_(std::move(parts)), standing_({p_.identity, p_.server}) {}

  std::optional<std::string> account_id() override { return standing_.account_id(); }
  std::set<std::string> retired_accounts() override { return standing_.retired_accounts(); }
  std::int64_t roster_version() override { return standing_.roster_version(); }

  bool parked() override { return p_.server->parked(); }

  // The claim goes out as one field whose name ends in this device's id, so the claims of two
  // devices do not share a name.
  Step publish_claim(const std::string& account_id, const std::string& claim_json) override {
    auto id = p_.identity->keystore()->account_identity();
    if (!id) return Step::Done;
    auto value = nlohmann::ordered_json::parse(claim_json, nullptr, false);
    // Exceptions are turned off in the parse, so bad text yields a discarded value. The same text
    // would fail again, hence done and not retry.
    if (value.is_discarded()) return Step::Done;
    std::map<std::string, VersionedField> push;
    const std::int64_t now_ms = p_.identity->clock().unix_now_ms();
    // The clock gives both numbers: at 1700000000500 ms the first is 1700000000500 and the second
    // 1700000000, in whole seconds. The floor of 1 keeps a zero or negative clock from becoming 0
    // or wrapping to a huge unsigned value.
    push.emplace(std::string("rotation.claim.") + id->device_id,
                 VersionedField{std::move(value), static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 1)),
                                now_ms / 1000, id->device_id});
    auto r = p_.account->exchange_fields(account_id, std::move(push));
    return r ? Step::Done : of_server(r.error());
  }

  // Starts from the writer for the current account and swaps only its account id and its server.
  // The seed stays the current one, so the escrow stored under the given id leads to the new
  // account. Without a recovery record there is nothing to lead anywhere, and the step is done.
  Step repoint_escrow(const std::string& account_id) override {
    const auto record = p_.identity->keystore()->recovery_record();
    if (!record) return Step::Done;
    // No server address yet (the page sets it after the start): later.
    auto client = p_.server->client();
    if (!client) return Step::Retry;
    auto writer = p_.account->escrow_writer();
    if (!writer) return Step::Retry;
    const crypto::SecretKey32 seed = writer->identity.account.seed;
    writer->identity.account_id = account_id;
    writer->server = std::make_shared<PlainEscrowServer>(client->inner());
    auto r = recovery::update_escrow(*writer, *record, seed.span());
    if (r) return Step::Done;
    log::warn(log_targets::svc_account, {{"error", r.error().display()}},
              "the old account's escrow was not led to the new seed");
    // A passing failure is tried again; another one is only logged, and ends the step.
    return passing(r.error()) ? Step::Retry : Step::Done;
  }

  Step send_revocation(const server_contract::Revocation& revocation) override {
    auto client = p_.server->client();
    if (!client) return Step::Retry;
    // An account this device is leaving: its answer parks nothing here.
    auto call = server_api::ops::revoke_device(client->inner(), revocation.payload.account_id,
                                               revocation.payload.device_id, revocation);
    // The caller waits here until the server has answered or the call has failed.
    auto r = p_.runtime->block_on(std::move(call));
    if (r) return Step::Done;
    log::info(log_targets::svc_account, {{"device_id", revocation.payload.device_id}, {"error", r.error().display()}},
              "account moves: a revocation under the old key was answered with an error");
    return of_server(r.error());
  }

  // The order of the checks matters: the conflict text is looked for first, so a conflict is
  // reported as such even while the server is parked. Refused needs the parked state or the
  // revoked text, and what is left is retried.
  Step register_device() override {
    auto r = p_.account->register_with_server();
    if (r) return Step::Done;
    const auto& e = r.error();
    log::info(log_targets::svc_account, {{"error", e.display()}}, "account moves: the registration under the new key failed");
    if (contains(e.message(), "(device_conflict)")) return Step::Conflict;
    if (p_.server->parked() || contains(e.message(), account_link::kDeviceRevokedText)) return Step::Refused;
    return Step::Retry;
  }

  // The heartbeat is started even when the signalling client could not be. Neither failure reaches
  // the caller, as this step has no result; they show only in the debug log.
  void registered() override {
    if (auto r = p_.presence->ensure_signal_client(); !r)
      log::debug(kPresenceTarget, "no WS after an account move: {}", r.error().display());
    if (auto r = p_.presence->start_heartbeat(); !r)
      log::debug(kPresenceTarget, "no heartbeat after an account move: {}", r.error().display());
  }

  // The recovery record is checked before the client, so a device without one is done at once and
  // does not wait for a server address.
  Step write_escrow() override {
    if (!p_.identity->keystore()->recovery_record()) return Step::Done;
    if (!p_.server->client()) return Step::Retry;
    auto r = p_.account->write_current_escrow();
    if (r) return Step::Done;
    log::warn("pn::svc::recovery", {{"error", r.error().display()}}, "the new account's escrow was not written");
    return passing(r.error()) ? Step::Retry : Step::Done;
  }

  // With the exchange gone the answer is a cancelled error, so the caller cannot take it for a
  // delivery.
  Result<std::uint64_t> deliver(const std::string& device_id) override {
    auto seed_epoch = p_.seed_epoch.lock();
    if (!seed_epoch) return fail(PnError::cancelled());
    return seed_epoch->deliver(device_id);
  }

  // A device may still be listed while a revocation names it, so the revoked ids are gathered
  // first and then left out: devices a, b and c with a revocation for b give a and c. A failed
  // refresh is passed on as an error, not as an empty set.
  Result<std::set<std::string>> server_devices() override {
    auto roster = p_.account->refresh_server_roster();
    if (!roster) return fail(roster.error());
    std::set<std::string> revoked;
    for (const auto& r : roster->revocations) revoked.insert(r.device_id);
    std::set<std::string> out;
    for (const auto& d : roster->devices)
      if (!revoked.contains(d.device_id)) out.insert(d.device_id);
    return out;
  }

 private:
  // Must stay declared before `standing_`: members are initialised in the order of their
  // declaration, and `standing_` copies its two handles out of `p_`.
  const MoveSourcesParts p_;
  StandingSources standing_;
};

}  // namespace

std::shared_ptr<MoveStanding> make_move_standing(MoveStandingParts parts) {
  return std::make_shared<StandingSources>(std::move(parts));
}

std::shared_ptr<MoveContext> make_move_sources(MoveSourcesParts parts) {
  return std::make_shared<MoveSources>(std::move(parts));
}

}  // namespace pn::account_move
