#include "domain/error_code/error_code.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace pn::error_code {
namespace {

// Code and name of every catalogue row.
const std::map<std::uint16_t, std::string> kExpected = {
    {0x1001, "PnError::InvalidArgument"}, {0x1002, "PnError::Internal"},
    {0x1701, "PnError::CertInvalid"}, {0x1702, "PnError::VerificationFailed"},
    {0x1801, "PnError::Keystore"}, {0x1802, "PnError::Io"},
    {0x1901, "PnError::TransferVerificationFailed"}, {0x1910, "blocked_reason::wifi-off"},
    {0x1911, "blocked_reason::bluetooth-off"}, {0x1912, "blocked_reason::internet-off"},
    {0x1913, "blocked_reason::peer-away"}, {0x1914, "blocked_reason::peer-paused"},
    {0x1915, "blocked_reason::radio-stuck"}, {0x1916, "blocked_reason::unrecognised"},
    {0x1C01, "PnError::NoAccount"}, {0x1C02, "PnError::AccountExists"},
    {0x1C03, "PnError::UnknownDevice"}, {0x2001, "PnError::Transport"},
    {0x2002, "PnError::PeerNotReachable"}, {0x2003, "PnError::PeerNoApplicableRung"},
    {0x2004, "PnError::PathDecisionTimedOut"}, {0x2005, "PnError::ControlLinkLost"},
    {0x2602, "PnError::RelayPeerOffline"}, {0x2A01, "PnError::NoLiveBleControlWire"},
    {0x2A02, "PnError::BleLinkOpenFailed"}, {0x3001, "PnError::Protocol"},
    {0x4001, "PnError::NoRadioAvailable"}, {0x4002, "PnError::DeviceOffline"},
    {0x4A01, "PnError::BluetoothAdvertiserStuck"},
    {0x2601, "ServerApiError::Transport"}, {0x3601, "ServerApiError::Decode"}, {0x5001, "errcode::not_found"},
    {0x5401, "errcode::turn_unavailable"}, {0x5501, "ServerApiError::QuotaItemTooLarge"},
    {0x5502, "ServerApiError::QuotaExceeded"}, {0x5503, "ServerApiError::QuotaBandwidth"},
    {0x5504, "ServerApiError::Expired"}, {0x5505, "ServerApiError::ItemNotFound"},
    {0x5506, "ServerApiError::ItemNotReady"}, {0x5507, "ServerApiError::ItemClaimed"},
    {0x5508, "errcode::already_finalized"}, {0x5509, "errcode::bad_ttl"}, {0x550A, "errcode::block_out_of_range"},
    {0x550B, "errcode::block_size_mismatch"}, {0x550C, "errcode::mailbox_unavailable"},
    {0x550D, "errcode::sender_quota_bandwidth"}, {0x550E, "errcode::guest_relay_limit"},
    {0x5601, "ServerApiError::RateLimited"}, {0x5602, "ServerApiError::BadRequest"},
    {0x5603, "ServerApiError::Server"}, {0x5604, "errcode::already_registered"}, {0x5605, "errcode::bad_frame"},
    {0x5606, "errcode::capacity_limited"}, {0x5607, "errcode::closed"}, {0x5608, "errcode::internal"},
    {0x5609, "errcode::internal_error"}, {0x560A, "errcode::invalid_plan"}, {0x560B, "errcode::length_required"},
    {0x560C, "errcode::not_registered"}, {0x560D, "errcode::ping_failed"}, {0x560E, "errcode::plan_in_use"},
    {0x560F, "errcode::push_unavailable"}, {0x5610, "errcode::replaced"}, {0x5611, "errcode::slow_consumer"},
    {0x5612, "errcode::too_large"}, {0x5613, "errcode::too_many_conns"}, {0x5614, "errcode::too_many_errors"},
    {0x5615, "errcode::unauthorized"}, {0x5616, "errcode::unknown_plan"},
    {0x5617, "errcode::unsupported_media_type"}, {0x5618, "errcode::write_failed"},
    {0x5701, "ServerApiError::CertInvalid"}, {0x5702, "ServerApiError::AuthFailed"},
    {0x5703, "ServerApiError::ClockSkew"}, {0x5704, "ServerApiError::DeviceRevoked"},
    {0x5705, "errcode::account_mismatch"}, {0x5706, "errcode::auth_failed"}, {0x5707, "errcode::device_conflict"},
    {0x5801, "errcode::blob_out_of_range"}, {0x5802, "errcode::blob_size_mismatch"},
    {0x5803, "errcode::range_not_satisfiable"}, {0x5804, "errcode::share_not_ready"},
    {0x5805, "errcode::share_unavailable"}, {0x5806, "errcode::too_many_uploads"},
    {0x5807, "errcode::upload_stalled"}, {0x5901, "ServerApiError::OfferNotFound"},
    {0x5902, "ServerApiError::OfferQuota"}, {0x5C01, "ServerApiError::DeviceFieldTooLong"},
    {0x5C02, "ServerApiError::DeviceLimit"}, {0x5C03, "ServerApiError::UnknownAccount"},
    {0x5C04, "ServerApiError::OtpExpired"}, {0x5C05, "ServerApiError::OtpBadCode"},
    {0x5C06, "ServerApiError::HandleNotFound"}, {0x5C07, "ServerApiError::UsernameTaken"},
    {0x5C08, "ServerApiError::UsernameInvalid"}, {0x5C09, "ServerApiError::FriendNotFound"},
    {0x5C0A, "ServerApiError::EscrowNotFound"}, {0x5C0B, "ServerApiError::EscrowStaleVersion"},
    {0x5C0C, "errcode::account_deleted"}, {0x5C0D, "errcode::account_suspended"},
    {0x5C0E, "errcode::friend_request_limit"}, {0x5C0F, "errcode::group_limit"},
    {0x5C10, "errcode::last_verified_email"}, {0x5C11, "errcode::no_primary_email"},
    {0x5C12, "errcode::not_group_owner"}, {0x5C13, "errcode::otp_attempts_exceeded"},
    {0x5C14, "errcode::otp_required"}, {0x5C15, "errcode::stale_version"}, {0x5C16, "errcode::sync_field_limit"},
    {0x5C17, "errcode::sync_field_not_sealed"},
};

TEST(ErrorCatalogue, HoldsExactlyTheRows) {
  ASSERT_EQ(kExpected.size(), 110u);
  ASSERT_EQ(catalogue().size(), 110u);
  for (const auto& row : catalogue()) {
    SCOPED_TRACE(row.name);
    auto it = kExpected.find(row.code);
    ASSERT_NE(it, kExpected.end()) << std::hex << row.code;
    EXPECT_EQ(row.name, it->second);
    EXPECT_FALSE(row.description.empty());
    EXPECT_FALSE(row.title.empty());
    EXPECT_FALSE(row.hint.empty());
    EXPECT_EQ(&lookup(row.code), &row);
  }
}

TEST(ErrorCatalogue, RowsGivenWhole) {
  struct Whole {
    std::uint16_t code;
    const char *description, *title, *hint;
  } rows[] = {
      {0x1001, "a caller passed an argument the core rejected",
       "The app asked for something that is not allowed.",
       "Try the action again. If it keeps happening, report this code."},
      {0x1002, "uncategorised internal failure",
       "Something went wrong inside the app.",
       "Try again. If it keeps happening, report this code."},
      {0x1701, "a device certificate or a data-plane TLS pin did not verify",
       "This device could not confirm who it was talking to.",
       "Make sure both devices are up to date, then connect again."},
      {0x1702, "a security check failed: AEAD tag, AAD, recovery phrase, enrollment or pairing proof",
       "A security check did not pass.",
       "Try the step again and check the code or phrase you entered."},
      {0x1801, "the OS key store refused a read or a write",
       "This device could not open its secure storage.",
       "Unlock the device and try again. Restarting it clears a locked key store."},
      {0x1802, "a filesystem read or write failed",
       "A file could not be read or saved.",
       "Check there is free space and that the app may use storage, then try again."},
      {0x1901, "the bytes that landed did not match the sender's manifest",
       "A file did not arrive intact.",
       "Send it again."},
      {0x1910, "blocked transfer: this device's own Wi-Fi adapter reports its radio off",
       "The transfer is waiting because Wi-Fi is off.",
       "Turn Wi-Fi on."},
      {0x1911, "blocked transfer: the BLE-paced control plane died",
       "The transfer is waiting because Bluetooth is off.",
       "Turn Bluetooth on."},
      {0x1912, "blocked transfer: only an internet lane remained and no adapter reports a route",
       "The transfer is waiting for an internet connection.",
       "Connect to Wi-Fi or mobile data."},
      {0x1913, "blocked transfer: the lane went away and no local switch explains it — the peer or the link between them",
       "The transfer is waiting for the other device.",
       "Ask the other person to keep the app open and stay nearby."},
      {0x1914, "blocked transfer: the peer reported itself blocked without naming a switch",
       "The other device is waiting to reconnect.",
       "Ask the other person to check their Wi-Fi or Bluetooth."},
      {0x1915, "blocked transfer: a radio reported itself up while its advertiser stayed down",
       "The transfer is waiting because a radio stopped responding.",
       "The devices keep retrying on their own. Use Wi-Fi for now, or try again in a moment."},
      {0x1916, "blocked transfer: the peer named a reason this build has no row for",
       "The transfer is waiting to reconnect.",
       "Keep both devices open and nearby."},
      {0x1C01, "the verb needs an account and this device has none",
       "No account is set up on this device yet.",
       "Create an account or sign in, then try again."},
      {0x1C02, "create_account on an already-provisioned device",
       "This device already has an account.",
       "Sign out first if you want to start over."},
      {0x1C03, "the named device is not in this account's roster",
       "That device is not on your account.",
       "Refresh the device list and try again."},
      {0x2001, "a connect-level failure on either plane",
       "The connection could not be made.",
       "Move the devices closer, check Wi-Fi and Bluetooth, then try again."},
      {0x2002, "every control-anchor rung that applied to the peer was tried and none reached it",
       "The other device did not answer.",
       "Ask them to open the app and stay nearby, then try again."},
      {0x2003, "no control-anchor rung applied to this peer, so nothing was attempted — the failure is a local precondition, not silence from the peer",
       "There is no way to reach that device right now.",
       "Turn on Wi-Fi or Bluetooth, or put both devices on the same network, then try again."},
      {0x2004, "the pre-transfer path decision outlived its bound — a human never answered the pick prompt, or the peer held the clock until BLOCKED_WAIT_BUDGET ended the wait",
       "Nobody picked a way to send this in time.",
       "Try again, and answer the prompt on both devices."},
      {0x2005, "a control link that was already up went silent mid-exchange — lane-agnostic: a BLE KEX that timed out, a LAN KEX that went quiet and a relay wire closed under a live exchange are one cause, and none of them is a link that never opened",
       "The connection to the other device dropped.",
       "Try again — the app will reconnect."},
      {0x2602, "the relay answered that the peer holds no registration, so the peer is not online — the one rung that can say so with certainty",
       "The other device is not online.",
       "Ask them to open the app, then try again."},
      {0x2A01, "a verb named a BLE connection with no live control wire registered for it",
       "The Bluetooth connection to that device is gone.",
       "Bring the devices closer and try again."},
      {0x2A02, "the BLE control-anchor rung was the only rung tried and its link would not open",
       "The Bluetooth link to that device could not be opened.",
       "Check Bluetooth is on for both devices, bring them closer, then try again."},
      {0x3001, "a peer sent a frame this build could not accept",
       "The other device sent something this version does not understand.",
       "Update both devices to the same version."},
      {0x4001, "no LAN IPv4 address AND the BLE control plane cannot advertise",
       "No Wi-Fi or Bluetooth is available on this device.",
       "Turn on Wi-Fi or Bluetooth and try again."},
      {0x4002, "this device has no network route at all (the platform's network-cost rail reads offline), so the rungs that needed one were never worth trying",
       "This device is not connected to any network.",
       "Turn on Wi-Fi or mobile data, then try again."},
      {0x4A01, "the BLE plane is up and the platform still reports the advertiser down",
       "Bluetooth is on but not responding.",
       "The app already restarted the beacon several times and the system refused. Use Wi-Fi for now, or try again in a moment."},
      {0x2601, "the signaling server could not be reached (DNS, TCP, TLS or timeout)",
       "The server could not be reached.",
       "Check your internet connection and try again."},
      {0x5703, "401 on a signed read whose timestamp fell outside the server's 300s window",
       "This device's clock is too far off.",
       "Turn on automatic date and time, then try again."},
      {0x5C08, "400 username_invalid — fails the server grammar [a-z0-9_.]{3,32} or is reserved",
       "That username is not allowed.",
       "Use 3 to 32 characters — letters, numbers, dots or underscores."},
      {0x5C15, "409 stale_version - a newer version of the record already exists; heal by re-fetching, re-applying the change and retrying once",
       "Someone changed this before you did.",
       "Try again - the app picks up the newer version."},
  };
  // Every row given whole: the core's 29 and four of the servers'.
  EXPECT_EQ(std::size(rows), 33u);
  for (const auto& w : rows) {
    const auto& row = lookup(w.code);
    EXPECT_EQ(row.description, w.description) << std::hex << w.code;
    EXPECT_EQ(row.title, w.title) << std::hex << w.code;
    EXPECT_EQ(row.hint, w.hint) << std::hex << w.code;
  }
}

// The account server's own kinds, every word as the page shows them, and the
// server rows whose developer text is pinned.
TEST(ErrorCatalogue, ServerApiRowsWordForWord) {
  struct Whole {
    std::uint16_t code;
    const char *name, *description, *title, *hint;
  } rows[] = {
      {0x2601, "ServerApiError::Transport",
       "the signaling server could not be reached (DNS, TCP, TLS or timeout)",
       "The server could not be reached.",
       "Check your internet connection and try again."},
      {0x3601, "ServerApiError::Decode",
       "a server response did not parse as the expected JSON shape",
       "The server sent a reply this version could not read.",
       "Update the app, then try again."},
      {0x5501, "ServerApiError::QuotaItemTooLarge",
       "413 quota_item_too_large — the item or a block exceeds the plan's per-item cap",
       "That file is too large to send this way.",
       "Send a smaller file, or send it while both devices are online together."},
      {0x5502, "ServerApiError::QuotaExceeded",
       "429 quota_exceeded — the sender's pending-total quota is exhausted",
       "You have too much waiting to be picked up.",
       "Wait for earlier transfers to be collected, then try again."},
      {0x5503, "ServerApiError::QuotaBandwidth",
       "429 quota_bandwidth — the account's monthly transfer quota is exhausted",
       "This month's transfer allowance is used up.",
       "Wait for the allowance to reset, or send while both devices are online together."},
      {0x5504, "ServerApiError::Expired",
       "410 item_expired — the mailbox item's TTL lapsed and it was purged",
       "This item is no longer available.",
       "Ask the sender to send it again."},
      {0x5505, "ServerApiError::ItemNotFound",
       "404 item_not_found — no such item, or the caller is not a party (uniform 404)",
       "This item could not be found.",
       "Ask the sender to send it again."},
      {0x5506, "ServerApiError::ItemNotReady",
       "409 item_not_ready — download or finalize before the upload completed",
       "This item is still being uploaded.",
       "Wait a moment, then try again."},
      {0x5507, "ServerApiError::ItemClaimed",
       "409 item_claimed — another device of this account bound the item first; terminal",
       "Another of your devices already picked this up.",
       "Open it on that device."},
      {0x5601, "ServerApiError::RateLimited",
       "429 rate_limited / otp_attempts_exceeded — per-IP bucket or the rolling OTP budget",
       "Too many tries. Please wait before trying again.",
       "Wait a while, then try again."},
      {0x5602, "ServerApiError::BadRequest",
       "400 bad_request — the server rejected the request outright",
       "The server refused this request.",
       "Update the app. If it keeps happening, report this code."},
      {0x5603, "ServerApiError::Server",
       "any other typed status/code from the server, including 500 internal",
       "The server had a problem.",
       "Try again later."},
      {0x5701, "ServerApiError::CertInvalid",
       "400 cert_invalid — the account-signed cert or revocation did not verify",
       "The server did not accept this device's credentials.",
       "Sign in again on this device."},
      {0x5702, "ServerApiError::AuthFailed",
       "401 bad_signature — request authentication failed",
       "The server could not confirm this device.",
       "Sign in again on this device."},
      {0x5703, "ServerApiError::ClockSkew",
       "401 on a signed read whose timestamp fell outside the server's 300s window",
       "This device's clock is too far off.",
       "Turn on automatic date and time, then try again."},
      {0x5704, "ServerApiError::DeviceRevoked",
       "409 device_revoked — re-enrolling a revoked device id; never healed",
       "This device was removed from your account.",
       "Add it to your account again from a device you still have."},
      {0x5901, "ServerApiError::OfferNotFound",
       "404 offer_not_found — unknown, expired, or the caller is not a party (uniform 404)",
       "This transfer request is no longer available.",
       "Ask the sender to send it again."},
      {0x5902, "ServerApiError::OfferQuota",
       "429 offer_quota — the sender already has the maximum parked offers",
       "You have too many transfer requests waiting.",
       "Wait for some to be answered, then try again."},
      {0x5C01, "ServerApiError::DeviceFieldTooLong",
       "400 device_field_too_long — device name or type exceeds the server cap",
       "This device's name is too long.",
       "Shorten the device name in settings."},
      {0x5C02, "ServerApiError::DeviceLimit",
       "403 device_limit — enrolling this device exceeds the account plan cap",
       "Your account already has as many devices as it allows.",
       "Remove a device you no longer use, then try again."},
      {0x5C03, "ServerApiError::UnknownAccount",
       "404 unknown_account — no such account on the server",
       "That account was not found.",
       "Check you are signed in, then try again."},
      {0x5C04, "ServerApiError::OtpExpired",
       "400 otp_expired — no active code for this handle",
       "That code has expired.",
       "Request a new code."},
      {0x5C05, "ServerApiError::OtpBadCode",
       "400 otp_bad_code — the submitted code did not match",
       "That code is not correct.",
       "Check the code and enter it again."},
      {0x5C06, "ServerApiError::HandleNotFound",
       "404 handle_not_verified — unknown OR pending handle; the two are indistinguishable",
       "That address could not be found.",
       "Check the spelling, or ask them to finish setting up their account."},
      {0x5C07, "ServerApiError::UsernameTaken",
       "409 username_taken — first claim wins",
       "That username is already taken.",
       "Pick a different username."},
      {0x5C08, "ServerApiError::UsernameInvalid",
       "400 username_invalid — fails the server grammar [a-z0-9_.]{3,32} or is reserved",
       "That username is not allowed.",
       "Use 3 to 32 characters — letters, numbers, dots or underscores."},
      {0x5C09, "ServerApiError::FriendNotFound",
       "404 not_found — the uniform anti-enumeration miss on the friend graph",
       "That person could not be found.",
       "Check the username, or ask them to add you first."},
      {0x5C0A, "ServerApiError::EscrowNotFound",
       "404 escrow_not_found — the uniform anti-oracle recovery miss",
       "Recovery details for that account were not found.",
       "Check the address you entered and your recovery phrase."},
      {0x5C0B, "ServerApiError::EscrowStaleVersion",
       "409 stale_version — a newer recovery wrap already landed",
       "A newer backup already exists.",
       "Try again — the app will use the newer one."},
  };
  EXPECT_EQ(std::size(rows), 29u);
  for (const auto& w : rows) {
    const auto& row = lookup(w.code);
    EXPECT_EQ(row.name, w.name) << std::hex << w.code;
    EXPECT_EQ(row.description, w.description) << std::hex << w.code;
    EXPECT_EQ(row.title, w.title) << std::hex << w.code;
    EXPECT_EQ(row.hint, w.hint) << std::hex << w.code;
  }
  struct Told {
    std::uint16_t code;
    const char* description;
  } told[] = {
      {0x5001, "404 not_found - the generic miss; on the public share surface it is the ONE collapsed failure (unknown id, still uploading, revoked, expired or wrong password) and carries no reason by design"},
      {0x5509, "400 bad_ttl - the requested mailbox TTL is outside the allowed range (max 7 days)"},
      {0x5612, "413 too_large - the request body exceeds the route's cap"},
      {0x5615, "401 unauthorized - an admin route called without a valid operator token; not a client credential, never healed"},
      {0x5706, "auth_failed - the signaling register proof did not verify (bad signature, unknown or revoked device); one re-enroll may heal it, a second is terminal"},
      {0x5807, "408 upload_stalled - the upload made no progress within the server's idle deadline; resumable from the last acknowledged offset"},
      {0x5C13, "429 otp_attempts_exceeded - too many wrong codes for this handle; never auto-healed"},
      {0x5C15, "409 stale_version - a newer version of the record already exists; heal by re-fetching, re-applying the change and retrying once"},
      {0x5806, "429 too_many_uploads - this server process is at its concurrent raw-upload cap (ONE budget shared by share blobs and mailbox blocks)"},
  };
  for (const auto& w : told) EXPECT_EQ(lookup(w.code).description, w.description) << std::hex << w.code;
}

TEST(ErrorCatalogue, DefaultRow) {
  for (std::uint16_t code : {0x0000, 0x1003, 0x5FFF, 0xFFFF}) {
    const auto& row = lookup(code);
    EXPECT_TRUE(row.name.empty());
    EXPECT_EQ(row.description, "unknown code — this build has no row for it");
    EXPECT_EQ(row.title, "Something went wrong.");
    EXPECT_EQ(row.hint, "Update the app to the latest version, then try again.");
  }
  EXPECT_EQ(lookup(0x2601).name, "ServerApiError::Transport");
}

TEST(ErrorCatalogue, ServerRowsAreTheMarkerCodes) {
  std::size_t server = 0;
  for (const auto& row : catalogue()) {
    bool is_server = row.name.starts_with("ServerApiError::") || row.name.starts_with("errcode::");
    EXPECT_EQ(is_server_row(row), is_server);
    EXPECT_EQ(parse_code(code_text(row.code).substr(2)).has_value(), is_server) << row.name;
    server += is_server;
  }
  EXPECT_EQ(server, 81u);
}

}  // namespace
}  // namespace pn::error_code
