/*
 * Puts a repair step between callers and the HTTP operations, so that a lost registration can be
 * mended without the caller noticing. An operation hands full() a callable; full() asks the
 * offline gate, awaits the callable, sorts a failure into a HealClass and may call
 * reregister_device() before awaiting the callable once more. The result full() got from the
 * server ends up in note_success() or note_error(). HealCells carries the state that outlives one
 * client, so clients built from the same cells share it. A client must stay alive until the
 * awaitables it returned have finished, because they read its members.
 */
#pragma once
// The self-healing account-server client every caller holds: the same
// operations as the HTTP client, around each call an offline gate, the last
// contact, the revoked-link park, and one re-registration with one repeat
// when the server has forgotten this device. Built per use by the account
// server service; its only shared state is that service's three cells.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/clock/clock.hpp"
#include "services/account_link/revoked_link.hpp"
#include "services/account_link/registration.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_account.hpp"
#include "wires/server_api/ops_directory.hpp"
#include "wires/server_api/ops_friend_keys.hpp"
#include "wires/server_api/ops_friends.hpp"
#include "wires/server_api/ops_groups.hpp"
#include "wires/server_api/ops_mailbox.hpp"
#include "wires/server_api/ops_offers.hpp"
#include "wires/server_api/ops_presence.hpp"
#include "wires/server_api/ops_push_recovery.hpp"
#include "wires/server_api/ops_share.hpp"
#include "wires/server_api/ops_sync.hpp"

namespace pn {

namespace server_heal {

// Only Heal can lead to a re-registration, and then only together with is_unknown_device(). In
// full(), Backoff and Terminal change nothing but what log_failure() is given; the caller gets the
// error either way.
enum class HealClass : std::uint8_t { Heal, Backoff, Terminal };
std::string_view class_name(HealClass c);

inline constexpr std::string_view kOfflineText = "offline: this device reports no route to the internet";
// In seconds. The constant is signed while the cells are unsigned, so arithmetic that mixes them
// is unsigned: an earlier time minus a later one wraps to a huge number instead of going below
// zero.
inline constexpr std::int64_t kHealGateS = 30;

// full() asks this about the first attempt only; a failed repeat is recorded without being
// classified.
HealClass error_class(const ServerApiError& err);
// AuthFailed with exactly the message "unknown device".
bool is_unknown_device(const ServerApiError& err);
// Transport with the offline text while the network cost reads offline.
std::optional<ServerApiError> fail_fast_offline();

// Shared pointers rather than values, because a client is built per use: a gate held inside the
// client would start afresh with each one and limit nothing. The counters are atomic so that
// clients on different threads can use them without a lock.
struct HealCells {
  std::shared_ptr<std::atomic<std::uint64_t>> heal_gate;
  std::shared_ptr<std::atomic<std::uint64_t>> last_contact;
  std::shared_ptr<account_link::RevokedLinkGuard> revocation;
  std::shared_ptr<Clock> clock;
};

}  // namespace server_heal

class HealingServerApi {
 public:
  // An asio awaitable starts when it is awaited, so calling an operation and dropping the answer
  // sends nothing. Server errors travel inside the ServerResult, which has to be tested before its
  // value is read.
  template <class T>
  using Answer = boost::asio::awaitable<server_api::ServerResult<T>>;

  // A client without auth still runs its operations, but an unknown-device error then reaches the
  // caller as it came, since there is nothing to register with.
  HealingServerApi(server_api::HttpServerApi inner, std::optional<account_link::ServerAuth> auth,
                   server_heal::HealCells cells);

  // Calls made through this reference skip the gate, the bookkeeping and the healing. It refers to
  // a member, so it ends with the client.
  const server_api::HttpServerApi& inner() const { return inner_; }

  Answer<std::string> create_account(std::string account_pubkey_b64);
  Answer<std::uint64_t> register_device(std::string account_id, server_contract::DeviceCert cert);
  Answer<server_api::Roster> get_roster(std::string account_id, server_api::SignedHeaders headers);
  Answer<std::uint64_t> revoke_device(std::string account_id, std::string device_id,
                                      server_contract::Revocation revocation);

  Answer<void> request_handle_otp(std::string handle);
  Answer<void> verify_handle_otp(std::string handle, std::string code, std::string account_id, std::string sig);
  Answer<std::string> resolve_handle(std::string handle, server_api::SignedHeaders headers);
  Answer<void> request_delete_account_otp(std::string handle, std::string account_id, std::string sig);
  Answer<server_api::DeletionReceipt> delete_account(std::string account_id, nlohmann::json body);
  Answer<void> set_primary_handle(std::string handle, std::string account_id, std::string code, std::string sig,
                                  std::int64_t ts);
  Answer<void> request_change_primary_otp(std::string handle, std::string account_id, std::string sig);
  Answer<void> request_remove_handle_otp(std::string handle, std::string account_id, std::string sig);
  Answer<void> remove_handle(std::string handle, std::string code, std::string account_id, std::string sig);
  Answer<void> put_sync_field(std::string account_id, std::string writer_device_id, std::string sig,
                              std::vector<server_api::SyncFieldWrite> fields);
  Answer<std::vector<server_api::SyncGetField>> get_sync_fields(std::string account_id,
                                                                server_api::SignedHeaders headers);
  Answer<server_api::MailboxCreateResp> mailbox_create(nlohmann::json body);
  Answer<void> mailbox_put_block(std::string item_id, std::int64_t block, std::string bytes,
                                 server_api::SignedHeaders headers);
  Answer<void> mailbox_finalize(std::string item_id, nlohmann::json body);
  Answer<std::vector<server_api::MailboxItem>> mailbox_list(server_api::SignedHeaders headers);
  Answer<std::string> mailbox_get_block(std::string item_id, std::int64_t block, server_api::SignedHeaders headers);
  Answer<void> mailbox_complete(std::string item_id, nlohmann::json body, std::int64_t block_count);
  Answer<void> claim_username(std::string username, std::string account_id, std::string sig);
  Answer<void> send_friend_request(nlohmann::json body);
  Answer<std::vector<server_api::FriendRequestEntry>> list_friend_requests(server_api::SignedHeaders headers);
  Answer<void> respond_friend_request(nlohmann::json body);
  Answer<std::vector<server_api::FriendEntry>> list_friends(server_api::SignedHeaders headers);
  Answer<void> remove_friend(std::string account_id, server_api::SignedHeaders headers);
  Answer<void> block_account(nlohmann::json body);
  Answer<void> unblock_account(std::string account_id, server_api::SignedHeaders headers);
  Answer<server_api::KeysResp> get_friend_keys(std::string account_id, server_api::SignedHeaders headers);
  Answer<void> put_friend_device_acl(std::string account_id, nlohmann::json body);
  Answer<std::vector<std::string>> get_friend_device_acl(std::string account_id, server_api::SignedHeaders headers);
  Answer<std::vector<server_api::GroupEntry>> list_groups(server_api::SignedHeaders headers);
  Answer<server_api::GroupEntry> create_group(nlohmann::json body);
  Answer<void> update_group(std::string group_id, nlohmann::json body);
  Answer<void> delete_group(std::string group_id, server_api::SignedHeaders headers);
  Answer<void> add_group_member(std::string group_id, nlohmann::json body);
  Answer<void> remove_group_member(std::string group_id, std::string account_id, server_api::SignedHeaders headers);
  Answer<server_api::PresencePing> presence_ping(nlohmann::json document);
  Answer<server_api::OfferCreateResp> create_offer(nlohmann::json body);
  Answer<server_api::OfferStatusResp> offer_status(std::string offer_id, server_api::SignedHeaders headers);
  Answer<void> respond_offer(std::string offer_id, nlohmann::json body);
  Answer<void> cancel_offer(std::string offer_id, server_api::SignedHeaders headers);

  Answer<void> register_push(nlohmann::json body);
  Answer<void> unregister_push(nlohmann::json body);
  Answer<void> push_wake(nlohmann::json body);
  Answer<server_api::ShareCreateResp> create_share(nlohmann::json body);
  // One attempt, no offline gate, with the bookkeeping.
  Answer<void> put_share_blob(std::string share_id, std::int64_t index, server_api::SignedHeaders headers,
                              std::shared_ptr<server_api::BodyStream> body, std::uint64_t length);
  Answer<void> complete_share(std::string share_id, nlohmann::json body);
  Answer<void> delete_share(std::string share_id, server_api::SignedHeaders headers);
  Answer<server_api::AccountUsage> account_usage(std::string account_id, server_api::SignedHeaders headers);
  // One attempt, no offline gate, no bookkeeping.
  Answer<void> request_recovery_otp(std::string handle);
  Answer<void> put_recovery_escrow(nlohmann::json body);
  // One attempt, no offline gate, no bookkeeping.
  Answer<server_api::EscrowBlob> fetch_recovery_escrow(std::string handle, std::string otp_code);

  // Registers the device again through the HTTP client, at most once per 30
  // s per session and never while parked or without credentials.
  boost::asio::awaitable<bool> reregister_device();

  // The bookkeeping after an attempt: the last contact on success, the park
  // on DeviceRevoked.
  template <class T>
  void record_outcome(const server_api::ServerResult<T>& outcome) {
    // error() is read only once the test has shown that there is no value.
    if (outcome) note_success();
    else note_error(outcome.error());
  }

  // The full pattern around one operation: `attempt` is called once, or
  // twice after a re-registration, and builds its request anew each time.
  template <class T, class Attempt>
  Answer<T> full(std::string_view verb, Attempt attempt);

 private:
  void note_success();
  void note_error(const ServerApiError& err);
  void log_failure(std::string_view verb, server_heal::HealClass c, const ServerApiError& err);
  std::uint64_t now_s() const;

  server_api::HttpServerApi inner_;
  std::optional<account_link::ServerAuth> auth_;
  server_heal::HealCells cells_;
};

// T cannot be deduced from the arguments, so callers name it and leave Attempt to the compiler.
// The callable is copied into the coroutine frame, but verb is only a view: its characters must
// outlive the call, as those of a string literal do.
template <class T, class Attempt>
HealingServerApi::Answer<T> HealingServerApi::full(std::string_view verb, Attempt attempt) {
  // Leaves before the callable runs, with nothing logged or noted, as no server was asked.
  if (auto offline = server_heal::fail_fast_offline()) co_return std::unexpected(std::move(*offline));
  server_api::ServerResult<T> first = co_await attempt();
  if (first) {
    note_success();
    co_return first;
  }
  const server_heal::HealClass c = server_heal::error_class(first.error());
  // Both tests must hold. A repeat therefore follows only an answer in which the server refused
  // the device, never a timeout, so a request whose answer got lost is not sent twice from here.
  if (c == server_heal::HealClass::Heal && server_heal::is_unknown_device(first.error())) {
    // On false the code falls through, and the caller sees the first error rather than the reason
    // why no registration took place.
    const bool healed = co_await reregister_device();
    if (healed) {
      // The last try: a second unknown-device answer is returned, not healed again. For example,
      // unknown device, then a registration, then success gives the caller a plain success, and
      // the first error is neither logged nor noted by full().
      server_api::ServerResult<T> second = co_await attempt();
      record_outcome(second);
      co_return second;
    }
  }
  log_failure(verb, c, first.error());
  // Runs whatever the class was, so a DeviceRevoked answer parks the link even though no healing
  // was tried.
  note_error(first.error());
  co_return first;
}

}  // namespace pn
