// The operations of the self-healing client, each the full pattern around
// its HTTP operation unless its own comment says otherwise.
#include "services/account_link/server_heal.hpp"

namespace pn {



// Shows the pattern of the wrapped operations below. Parameters are taken by value so that they
// live in this coroutine's frame for as long as full() runs, and the lambda can refer to them in
// both attempts.
HealingServerApi::Answer<server_api::Roster> HealingServerApi::get_roster(std::string account_id,
                                                                          server_api::SignedHeaders headers) {
  // The co_await matters: returning the awaitable of full() directly would end this function
  // before the request had started, and the lambda would hold references to destroyed parameters.
  co_return co_await full<server_api::Roster>(
      "get_roster", [&] { return server_api::ops::get_roster(inner_, account_id, headers); });
}

HealingServerApi::Answer<std::uint64_t> HealingServerApi::revoke_device(std::string account_id, std::string device_id,
                                                                        server_contract::Revocation revocation) {
  // A success only notes the contact, even when device_id names this very device; the park follows
  // from a DeviceRevoked error, not from a revocation sent here.
  co_return co_await full<std::uint64_t>("revoke_device", [&] {
    // account_id and device_id are both strings, so the compiler does not notice when they are
    // swapped.
    return server_api::ops::revoke_device(inner_, account_id, device_id, revocation);
  });
}

// The document is not refreshed between attempts: a ping repeated after a re-registration carries
// what the caller built before it.
HealingServerApi::Answer<server_api::PresencePing> HealingServerApi::presence_ping(nlohmann::json document) {
  co_return co_await full<server_api::PresencePing>(
      "presence_ping", [&] { return server_api::ops::presence_ping(inner_, document); });
}

// With the network offline, no request for a code leaves the device and the caller has the
// Transport error at once.
HealingServerApi::Answer<void> HealingServerApi::request_handle_otp(std::string handle) {
  co_return co_await full<void>("request_handle_otp",
                                [&] { return server_api::ops::request_handle_otp(inner_, handle); });
}

// The code comes before account_id here and in remove_handle(), but after it in
// set_primary_handle(). All of them are strings, so a mix-up compiles.
HealingServerApi::Answer<void> HealingServerApi::verify_handle_otp(std::string handle, std::string code,
                                                                   std::string account_id, std::string sig) {
  // A repeat presents the same code and sig, both made before the re-registration.
  co_return co_await full<void>("verify_handle_otp", [&] {
    return server_api::ops::verify_handle_otp(inner_, handle, code, account_id, sig);
  });
}

// The headers come finished from the caller. Nothing here rebuilds them, so a repeat passes on the
// same ones.
HealingServerApi::Answer<std::string> HealingServerApi::resolve_handle(std::string handle,
                                                                       server_api::SignedHeaders headers) {
  co_return co_await full<std::string>("resolve_handle",
                                       [&] { return server_api::ops::resolve_handle(inner_, handle, headers); });
}

// Takes the same parameters as request_change_primary_otp() and request_remove_handle_otp(), so
// calling the wrong one of the three compiles. What tells them apart is the operation named inside
// the lambda; the verb beside it does not choose the request.
HealingServerApi::Answer<void> HealingServerApi::request_delete_account_otp(std::string handle, std::string account_id,
                                                                            std::string sig) {
  co_return co_await full<void>("request_delete_account_otp", [&] {
    return server_api::ops::request_delete_account_otp(inner_, handle, account_id, sig);
  });
}

// If the server answers unknown device, this device is first registered again and the deletion is
// then sent once more. The receipt is that of the attempt which succeeded.
HealingServerApi::Answer<server_api::DeletionReceipt> HealingServerApi::delete_account(std::string account_id,
                                                                                       nlohmann::json body) {
  co_return co_await full<server_api::DeletionReceipt>(
      "delete_account", [&] { return server_api::ops::delete_account(inner_, account_id, body); });
}

HealingServerApi::Answer<void> HealingServerApi::set_primary_handle(std::string handle, std::string account_id,
                                                                    std::string code, std::string sig,
                                                                    std::int64_t ts) {
  // ts is held with the other arguments, so a repeat carries the caller's original value and not a
  // newer time.
  co_return co_await full<void>("set_primary_handle", [&] {
    return server_api::ops::set_primary_handle(inner_, handle, account_id, code, sig, ts);
  });
}

HealingServerApi::Answer<void> HealingServerApi::request_change_primary_otp(std::string handle, std::string account_id,
                                                                            std::string sig) {
  co_return co_await full<void>("request_change_primary_otp", [&] {
    return server_api::ops::request_change_primary_otp(inner_, handle, account_id, sig);
  });
}

HealingServerApi::Answer<void> HealingServerApi::request_remove_handle_otp(std::string handle, std::string account_id,
                                                                           std::string sig) {
  co_return co_await full<void>("request_remove_handle_otp", [&] {
    return server_api::ops::request_remove_handle_otp(inner_, handle, account_id, sig);
  });
}

// Keeps the argument order of verify_handle_otp(): the code stands second, ahead of account_id.
HealingServerApi::Answer<void> HealingServerApi::remove_handle(std::string handle, std::string code,
                                                               std::string account_id, std::string sig) {
  co_return co_await full<void>("remove_handle", [&] {
    return server_api::ops::remove_handle(inner_, handle, code, account_id, sig);
  });
}

HealingServerApi::Answer<void> HealingServerApi::put_sync_field(std::string account_id, std::string writer_device_id,
                                                                std::string sig,
                                                                std::vector<server_api::SyncFieldWrite> fields) {
  // The list is handed over without std::move on purpose of the repeat: an operation that took
  // over its contents in the first attempt would leave the second with nothing to write.
  co_return co_await full<void>("put_sync_field", [&] {
    return server_api::ops::put_sync_field(inner_, account_id, writer_device_id, sig, fields);
  });
}

// An empty vector is a success and means that the answer held no fields; a failure sits in the
// error side of the result instead.
HealingServerApi::Answer<std::vector<server_api::SyncGetField>> HealingServerApi::get_sync_fields(
    std::string account_id, server_api::SignedHeaders headers) {
  co_return co_await full<std::vector<server_api::SyncGetField>>(
      "get_sync_fields", [&] { return server_api::ops::get_sync_fields(inner_, account_id, headers); });
}

// A create whose answer got lost comes back as an error without a repeat, so full() does not make
// a second item out of one call.
HealingServerApi::Answer<server_api::MailboxCreateResp> HealingServerApi::mailbox_create(nlohmann::json body) {
  co_return co_await full<server_api::MailboxCreateResp>("mailbox_create",
                                                         [&] { return server_api::ops::mailbox_create(inner_, body); });
}

// Each block is a run of full() of its own. With ten blocks the offline gate is asked ten times,
// and a device found unknown at the fourth is healed there, without the first three being sent
// again by this client.
HealingServerApi::Answer<void> HealingServerApi::mailbox_put_block(std::string item_id, std::int64_t block,
                                                                   std::string bytes,
                                                                   server_api::SignedHeaders headers) {
  co_return co_await full<void>("mailbox_put_block", [&] {
    // The bytes stay in the frame until the call ends, so the memory of a whole block is held
    // across both attempts. put_share_blob() takes a stream instead.
    return server_api::ops::mailbox_put_block(inner_, item_id, block, bytes, headers);
  });
}

// This client keeps no record of the blocks it has put, so finalizing at the right moment is up to
// the caller.
HealingServerApi::Answer<void> HealingServerApi::mailbox_finalize(std::string item_id, nlohmann::json body) {
  co_return co_await full<void>("mailbox_finalize",
                                [&] { return server_api::ops::mailbox_finalize(inner_, item_id, body); });
}

HealingServerApi::Answer<std::vector<server_api::MailboxItem>> HealingServerApi::mailbox_list(
    server_api::SignedHeaders headers) {
  co_return co_await full<std::vector<server_api::MailboxItem>>(
      "mailbox_list", [&] { return server_api::ops::mailbox_list(inner_, headers); });
}

// The block comes back in a std::string, which can hold zero bytes; take its length from size()
// and do not treat it as C text.
HealingServerApi::Answer<std::string> HealingServerApi::mailbox_get_block(std::string item_id, std::int64_t block,
                                                                          server_api::SignedHeaders headers) {
  co_return co_await full<std::string>(
      "mailbox_get_block", [&] { return server_api::ops::mailbox_get_block(inner_, item_id, block, headers); });
}

// block_count has to come from the caller, as this client does not count the blocks it fetched.
HealingServerApi::Answer<void> HealingServerApi::mailbox_complete(std::string item_id, nlohmann::json body,
                                                                  std::int64_t block_count) {
  co_return co_await full<void>("mailbox_complete", [&] {
    return server_api::ops::mailbox_complete(inner_, item_id, body, block_count);
  });
}

// When the server turns the name down, that is an ordinary error: it is logged, noted and returned
// after the first attempt.
HealingServerApi::Answer<void> HealingServerApi::claim_username(std::string username, std::string account_id,
                                                                std::string sig) {
  co_return co_await full<void>(
      "claim_username", [&] { return server_api::ops::claim_username(inner_, username, account_id, sig); });
}

// The body is passed as an lvalue. Moving it into the operation could leave a null JSON document
// behind for the repeat.
HealingServerApi::Answer<void> HealingServerApi::send_friend_request(nlohmann::json body) {
  co_return co_await full<void>("send_friend_request",
                                [&] { return server_api::ops::send_friend_request(inner_, body); });
}

HealingServerApi::Answer<std::vector<server_api::FriendRequestEntry>> HealingServerApi::list_friend_requests(
    server_api::SignedHeaders headers) {
  // The type given to full() has to fit what the operation yields, because the answer of each
  // attempt is stored as a ServerResult of that type.
  co_return co_await full<std::vector<server_api::FriendRequestEntry>>(
      "list_friend_requests", [&] { return server_api::ops::list_friend_requests(inner_, headers); });
}

// There is no payload to read, but the result still tells success from failure, so the caller has
// to test it.
HealingServerApi::Answer<void> HealingServerApi::respond_friend_request(nlohmann::json body) {
  co_return co_await full<void>("respond_friend_request",
                                [&] { return server_api::ops::respond_friend_request(inner_, body); });
}

// Nothing is cached in this layer: offline, the caller gets the Transport error and not an older
// list.
HealingServerApi::Answer<std::vector<server_api::FriendEntry>> HealingServerApi::list_friends(
    server_api::SignedHeaders headers) {
  co_return co_await full<std::vector<server_api::FriendEntry>>(
      "list_friends", [&] { return server_api::ops::list_friends(inner_, headers); });
}

HealingServerApi::Answer<void> HealingServerApi::remove_friend(std::string account_id,
                                                               server_api::SignedHeaders headers) {
  co_return co_await full<void>("remove_friend",
                                [&] { return server_api::ops::remove_friend(inner_, account_id, headers); });
}

// Blocking and unblocking are not symmetrical: this one carries a JSON body, unblock_account() an
// account_id and headers, so the caller prepares two different kinds of request.
HealingServerApi::Answer<void> HealingServerApi::block_account(nlohmann::json body) {
  co_return co_await full<void>("block_account", [&] { return server_api::ops::block_account(inner_, body); });
}

HealingServerApi::Answer<void> HealingServerApi::unblock_account(std::string account_id,
                                                                 server_api::SignedHeaders headers) {
  co_return co_await full<void>("unblock_account",
                                [&] { return server_api::ops::unblock_account(inner_, account_id, headers); });
}

HealingServerApi::Answer<server_api::KeysResp> HealingServerApi::get_friend_keys(std::string account_id,
                                                                                server_api::SignedHeaders headers) {
  co_return co_await full<server_api::KeysResp>(
      "get_friend_keys", [&] { return server_api::ops::get_friend_keys(inner_, account_id, headers); });
}

HealingServerApi::Answer<void> HealingServerApi::put_friend_device_acl(std::string account_id, nlohmann::json body) {
  co_return co_await full<void>("put_friend_device_acl",
                                [&] { return server_api::ops::put_friend_device_acl(inner_, account_id, body); });
}

HealingServerApi::Answer<std::vector<std::string>> HealingServerApi::get_friend_device_acl(
    std::string account_id, server_api::SignedHeaders headers) {
  co_return co_await full<std::vector<std::string>>(
      "get_friend_device_acl", [&] { return server_api::ops::get_friend_device_acl(inner_, account_id, headers); });
}

HealingServerApi::Answer<std::vector<server_api::GroupEntry>> HealingServerApi::list_groups(server_api::SignedHeaders headers) {
  // The verb is a literal that full() gives only to log_failure(); renaming it leaves the request
  // as it was.
  co_return co_await full<std::vector<server_api::GroupEntry>>("list_groups",
                                                               [&] { return server_api::ops::list_groups(inner_, headers); });
}

// After a heal, the entry returned is the answer to the second attempt.
HealingServerApi::Answer<server_api::GroupEntry> HealingServerApi::create_group(nlohmann::json body) {
  co_return co_await full<server_api::GroupEntry>("create_group", [&] { return server_api::ops::create_group(inner_, body); });
}

HealingServerApi::Answer<void> HealingServerApi::update_group(std::string group_id, nlohmann::json body) {
  co_return co_await full<void>("update_group", [&] { return server_api::ops::update_group(inner_, group_id, body); });
}

HealingServerApi::Answer<void> HealingServerApi::delete_group(std::string group_id, server_api::SignedHeaders headers) {
  co_return co_await full<void>("delete_group", [&] { return server_api::ops::delete_group(inner_, group_id, headers); });
}

HealingServerApi::Answer<void> HealingServerApi::add_group_member(std::string group_id, nlohmann::json body) {
  co_return co_await full<void>("add_group_member", [&] { return server_api::ops::add_group_member(inner_, group_id, body); });
}

// The group comes first and the member second. Both are strings, so swapped arguments still
// compile.
HealingServerApi::Answer<void> HealingServerApi::remove_group_member(std::string group_id, std::string account_id,
                                                                     server_api::SignedHeaders headers) {
  co_return co_await full<void>("remove_group_member",
                                [&] { return server_api::ops::remove_group_member(inner_, group_id, account_id, headers); });
}

HealingServerApi::Answer<server_api::OfferCreateResp> HealingServerApi::create_offer(nlohmann::json body) {
  co_return co_await full<server_api::OfferCreateResp>("create_offer", [&] { return server_api::ops::create_offer(inner_, body); });
}

// Asks once and does not wait for a change. A caller that polls goes through the offline gate each
// time, and each answer that succeeds counts as a contact.
HealingServerApi::Answer<server_api::OfferStatusResp> HealingServerApi::offer_status(std::string offer_id,
                                                                     server_api::SignedHeaders headers) {
  co_return co_await full<server_api::OfferStatusResp>("offer_status",
                                                       [&] { return server_api::ops::offer_status(inner_, offer_id, headers); });
}

HealingServerApi::Answer<void> HealingServerApi::respond_offer(std::string offer_id, nlohmann::json body) {
  co_return co_await full<void>("respond_offer", [&] { return server_api::ops::respond_offer(inner_, offer_id, body); });
}

// A cancel that fails offline is not queued for later; the caller has to ask again.
HealingServerApi::Answer<void> HealingServerApi::cancel_offer(std::string offer_id, server_api::SignedHeaders headers) {
  co_return co_await full<void>("cancel_offer", [&] { return server_api::ops::cancel_offer(inner_, offer_id, headers); });
}

// A re-registration repeats only the call that met the unknown-device error. It does not replay a
// push registration made earlier, since this client remembers none.
HealingServerApi::Answer<void> HealingServerApi::register_push(nlohmann::json body) {
  co_return co_await full<void>("register_push", [&] { return server_api::ops::register_push(inner_, body); });
}

// For a device the server has forgotten, this too registers the device again before the repeat.
HealingServerApi::Answer<void> HealingServerApi::unregister_push(nlohmann::json body) {
  co_return co_await full<void>("unregister_push", [&] { return server_api::ops::unregister_push(inner_, body); });
}

HealingServerApi::Answer<void> HealingServerApi::push_wake(nlohmann::json body) {
  co_return co_await full<void>("push_wake", [&] { return server_api::ops::push_wake(inner_, body); });
}

// The share calls work in two manners: create, complete and delete run through full(), while
// put_share_blob() does not.
HealingServerApi::Answer<server_api::ShareCreateResp> HealingServerApi::create_share(nlohmann::json body) {
  co_return co_await full<server_api::ShareCreateResp>("create_share",
                                                       [&] { return server_api::ops::create_share(inner_, body); });
}

// The arguments are moved into the one request, so nothing is left to send a second time. An
// unknown-device error is recorded and returned, with no re-registration.
HealingServerApi::Answer<void> HealingServerApi::put_share_blob(std::string share_id, std::int64_t index,
                                                                server_api::SignedHeaders headers,
                                                                std::shared_ptr<server_api::BodyStream> body,
                                                                std::uint64_t length) {
  auto out = co_await server_api::ops::put_share_blob(inner_, std::move(share_id), index, std::move(headers),
                                                      std::move(body), length);
  // Stands in for the bookkeeping that full() would do; without it a long upload would not count
  // as contact, and a DeviceRevoked answer would not park the link. It only reads the result,
  // which the caller gets unchanged.
  record_outcome(out);
  co_return out;
}

// The client does not track which blobs were put, so a call that comes too early is not caught
// here.
HealingServerApi::Answer<void> HealingServerApi::complete_share(std::string share_id, nlohmann::json body) {
  co_return co_await full<void>("complete_share",
                                [&] { return server_api::ops::complete_share(inner_, share_id, body); });
}

HealingServerApi::Answer<void> HealingServerApi::delete_share(std::string share_id, server_api::SignedHeaders headers) {
  co_return co_await full<void>("delete_share",
                                [&] { return server_api::ops::delete_share(inner_, share_id, headers); });
}

HealingServerApi::Answer<server_api::AccountUsage> HealingServerApi::account_usage(std::string account_id,
                                                                                   server_api::SignedHeaders headers) {
  co_return co_await full<server_api::AccountUsage>(
      "account_usage", [&] { return server_api::ops::account_usage(inner_, account_id, headers); });
}

// Success here does not move the last contact and DeviceRevoked does not park the link. The
// request is tried even while the network cost reads offline.
HealingServerApi::Answer<void> HealingServerApi::request_recovery_otp(std::string handle) {
  co_return co_await server_api::ops::request_recovery_otp(inner_, std::move(handle));
}

// The one recovery operation that goes through full(), and so the one that can re-register the
// device and be repeated.
HealingServerApi::Answer<void> HealingServerApi::put_recovery_escrow(nlohmann::json body) {
  co_return co_await full<void>("put_recovery_escrow",
                                [&] { return server_api::ops::put_recovery_escrow(inner_, body); });
}

// The code is handed to the HTTP operation once. An unknown-device answer goes back to the caller
// as it is, and a new try is the caller's decision.
HealingServerApi::Answer<server_api::EscrowBlob> HealingServerApi::fetch_recovery_escrow(std::string handle,
                                                                                         std::string otp_code) {
  co_return co_await server_api::ops::fetch_recovery_escrow(inner_, std::move(handle), std::move(otp_code));
}

}  // namespace pn
