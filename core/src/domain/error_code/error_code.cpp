/*
 * Maps 16-bit error codes to fixed rows of name, cause, user message and advice, and carries such
 * codes inside plain text. The rows form a constant table whose order is checked at compile time,
 * because the search relies on it. A code travels as a bracketed suffix: marker() writes it,
 * embedded_code() finds it at the very end of a text and hands the digits to parse_code(), and
 * strip_embedded_code() removes it for display. Reading is stricter than writing, since a code is
 * accepted from text only if its row belongs to the server.
 */
#include "domain/error_code/error_code.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace pn::error_code {
namespace {

// The answer for a code without a row, so that lookup() can return a reference in every case. It
// lives outside kRows and therefore appears neither in catalogue() nor in the row count. Its code
// of 0 cannot be confused with a real row, the lowest of which is 0x1001.
constexpr ErrorCatalogEntry kDefaultRow{
    0, "", "unknown code — this build has no row for it", "Something went wrong.",
    "Update the app to the latest version, then try again."};

// Ascending by code; lookup is a binary search.
constexpr std::array kRows = std::to_array<ErrorCatalogEntry>({
    {0x1001, "PnError::InvalidArgument", "a caller passed an argument the core rejected",
     "The app asked for something that is not allowed.",
     "Try the action again. If it keeps happening, report this code."},
    {0x1002, "PnError::Internal", "uncategorised internal failure", "Something went wrong inside the app.",
     "Try again. If it keeps happening, report this code."},
    {0x1701, "PnError::CertInvalid", "a device certificate or a data-plane TLS pin did not verify",
     "This device could not confirm who it was talking to.",
     "Make sure both devices are up to date, then connect again."},
    {0x1702, "PnError::VerificationFailed",
     "a security check failed: AEAD tag, AAD, recovery phrase, enrollment or pairing proof",
     "A security check did not pass.", "Try the step again and check the code or phrase you entered."},
    {0x1801, "PnError::Keystore", "the OS key store refused a read or a write",
     "This device could not open its secure storage.",
     "Unlock the device and try again. Restarting it clears a locked key store."},
    {0x1802, "PnError::Io", "a filesystem read or write failed", "A file could not be read or saved.",
     "Check there is free space and that the app may use storage, then try again."},
    {0x1901, "PnError::TransferVerificationFailed", "the bytes that landed did not match the sender's manifest",
     "A file did not arrive intact.", "Send it again."},
    {0x1910, "blocked_reason::wifi-off", "blocked transfer: this device's own Wi-Fi adapter reports its radio off",
     "The transfer is waiting because Wi-Fi is off.", "Turn Wi-Fi on."},
    {0x1911, "blocked_reason::bluetooth-off", "blocked transfer: the BLE-paced control plane died",
     "The transfer is waiting because Bluetooth is off.", "Turn Bluetooth on."},
    {0x1912, "blocked_reason::internet-off",
     "blocked transfer: only an internet lane remained and no adapter reports a route",
     "The transfer is waiting for an internet connection.", "Connect to Wi-Fi or mobile data."},
    {0x1913, "blocked_reason::peer-away",
     "blocked transfer: the lane went away and no local switch explains it — the peer or the link between them",
     "The transfer is waiting for the other device.",
     "Ask the other person to keep the app open and stay nearby."},
    {0x1914, "blocked_reason::peer-paused", "blocked transfer: the peer reported itself blocked without naming a switch",
     "The other device is waiting to reconnect.", "Ask the other person to check their Wi-Fi or Bluetooth."},
    {0x1915, "blocked_reason::radio-stuck", "blocked transfer: a radio reported itself up while its advertiser stayed down",
     "The transfer is waiting because a radio stopped responding.",
     "The devices keep retrying on their own. Use Wi-Fi for now, or try again in a moment."},
    {0x1916, "blocked_reason::unrecognised", "blocked transfer: the peer named a reason this build has no row for",
     "The transfer is waiting to reconnect.", "Keep both devices open and nearby."},
    {0x1C01, "PnError::NoAccount", "the verb needs an account and this device has none",
     "No account is set up on this device yet.", "Create an account or sign in, then try again."},
    {0x1C02, "PnError::AccountExists", "create_account on an already-provisioned device",
     "This device already has an account.", "Sign out first if you want to start over."},
    {0x1C03, "PnError::UnknownDevice", "the named device is not in this account's roster",
     "That device is not on your account.", "Refresh the device list and try again."},
    {0x2001, "PnError::Transport", "a connect-level failure on either plane", "The connection could not be made.",
     "Move the devices closer, check Wi-Fi and Bluetooth, then try again."},
    {0x2002, "PnError::PeerNotReachable",
     "every control-anchor rung that applied to the peer was tried and none reached it",
     "The other device did not answer.", "Ask them to open the app and stay nearby, then try again."},
    {0x2003, "PnError::PeerNoApplicableRung",
     "no control-anchor rung applied to this peer, so nothing was attempted — the failure is a local "
     "precondition, not silence from the peer",
     "There is no way to reach that device right now.",
     "Turn on Wi-Fi or Bluetooth, or put both devices on the same network, then try again."},
    {0x2004, "PnError::PathDecisionTimedOut",
     "the pre-transfer path decision outlived its bound — a human never answered the pick prompt, or the peer "
     "held the clock until BLOCKED_WAIT_BUDGET ended the wait",
     "Nobody picked a way to send this in time.", "Try again, and answer the prompt on both devices."},
    {0x2005, "PnError::ControlLinkLost",
     "a control link that was already up went silent mid-exchange — lane-agnostic: a BLE KEX that timed out, a "
     "LAN KEX that went quiet and a relay wire closed under a live exchange are one cause, and none of them is a "
     "link that never opened",
     "The connection to the other device dropped.", "Try again — the app will reconnect."},
    {0x2601, "ServerApiError::Transport",
     "the signaling server could not be reached (DNS, TCP, TLS or timeout)",
     "The server could not be reached.", "Check your internet connection and try again."},
    {0x2602, "PnError::RelayPeerOffline",
     "the relay answered that the peer holds no registration, so the peer is not online — the one rung that can "
     "say so with certainty",
     "The other device is not online.", "Ask them to open the app, then try again."},
    {0x2A01, "PnError::NoLiveBleControlWire", "a verb named a BLE connection with no live control wire registered for it",
     "The Bluetooth connection to that device is gone.", "Bring the devices closer and try again."},
    {0x2A02, "PnError::BleLinkOpenFailed", "the BLE control-anchor rung was the only rung tried and its link would not open",
     "The Bluetooth link to that device could not be opened.",
     "Check Bluetooth is on for both devices, bring them closer, then try again."},
    {0x3001, "PnError::Protocol", "a peer sent a frame this build could not accept",
     "The other device sent something this version does not understand.", "Update both devices to the same version."},
    {0x3601, "ServerApiError::Decode",
     "a server response did not parse as the expected JSON shape",
     "The server sent a reply this version could not read.", "Update the app, then try again."},
    {0x4001, "PnError::NoRadioAvailable", "no LAN IPv4 address AND the BLE control plane cannot advertise",
     "No Wi-Fi or Bluetooth is available on this device.", "Turn on Wi-Fi or Bluetooth and try again."},
    {0x4002, "PnError::DeviceOffline",
     "this device has no network route at all (the platform's network-cost rail reads offline), so the rungs that "
     "needed one were never worth trying",
     "This device is not connected to any network.", "Turn on Wi-Fi or mobile data, then try again."},
    {0x4A01, "PnError::BluetoothAdvertiserStuck", "the BLE plane is up and the platform still reports the advertiser down",
     "Bluetooth is on but not responding.",
     "The app already restarted the beacon several times and the system refused. Use Wi-Fi for now, or try again "
     "in a moment."},
    {0x5001, "errcode::not_found",
     "404 not_found - the generic miss; on the public share surface it is the ONE collapsed failure (unknown id, still uploading, revoked, expired or wrong password) and carries no reason by design",
     "That item could not be found.", "Refresh and try again."},
    {0x5401, "errcode::turn_unavailable", "503 turn_unavailable — the relay service could not hand out TURN credentials",
     "The relay service is not available right now.", "Try again in a moment, or put both devices on the same network."},
    {0x5501, "ServerApiError::QuotaItemTooLarge",
     "413 quota_item_too_large — the item or a block exceeds the plan's per-item cap",
     "That file is too large to send this way.", "Send a smaller file, or send it while both devices are online together."},
    {0x5502, "ServerApiError::QuotaExceeded",
     "429 quota_exceeded — the sender's pending-total quota is exhausted",
     "You have too much waiting to be picked up.", "Wait for earlier transfers to be collected, then try again."},
    {0x5503, "ServerApiError::QuotaBandwidth",
     "429 quota_bandwidth — the account's monthly transfer quota is exhausted",
     "This month's transfer allowance is used up.", "Wait for the allowance to reset, or send while both devices are online together."},
    {0x5504, "ServerApiError::Expired",
     "410 item_expired — the mailbox item's TTL lapsed and it was purged",
     "This item is no longer available.", "Ask the sender to send it again."},
    {0x5505, "ServerApiError::ItemNotFound",
     "404 item_not_found — no such item, or the caller is not a party (uniform 404)",
     "This item could not be found.", "Ask the sender to send it again."},
    {0x5506, "ServerApiError::ItemNotReady",
     "409 item_not_ready — download or finalize before the upload completed",
     "This item is still being uploaded.", "Wait a moment, then try again."},
    {0x5507, "ServerApiError::ItemClaimed",
     "409 item_claimed — another device of this account bound the item first; terminal",
     "Another of your devices already picked this up.", "Open it on that device."},
    {0x5508, "errcode::already_finalized", "409 already_finalized — the mailbox upload was already completed",
     "That upload is already finished.", "Refresh the mailbox; nothing more is needed."},
    {0x5509, "errcode::bad_ttl",
     "400 bad_ttl - the requested mailbox TTL is outside the allowed range (max 7 days)",
     "The app asked to keep a file for an unsupported time.", "Update the app, then try again."},
    {0x550A, "errcode::block_out_of_range", "416 block_out_of_range — a block index past the end of the item was requested",
     "Part of a file could not be found.", "Try the transfer again."},
    {0x550B, "errcode::block_size_mismatch", "400 block_size_mismatch — an uploaded block does not have the declared size",
     "Part of a file did not upload correctly.", "Try the transfer again."},
    {0x550C, "errcode::mailbox_unavailable", "503 mailbox_unavailable — the mailbox service is down or in maintenance",
     "The mailbox is not available right now.", "Try again in a while."},
    {0x550D, "errcode::sender_quota_bandwidth", "429 sender_quota_bandwidth — the sender's transfer allowance for this period is used up",
     "The sender's mailbox allowance is used up.", "Try again later, or send while both devices are online."},
    {0x550E, "errcode::guest_relay_limit", "429 guest_relay_limit — a guest used up the relay allowance granted to guests",
     "The relay allowance for guests is used up.", "Sign in with an account, or try again later."},
    {0x5601, "ServerApiError::RateLimited",
     "429 rate_limited / otp_attempts_exceeded — per-IP bucket or the rolling OTP budget",
     "Too many tries. Please wait before trying again.", "Wait a while, then try again."},
    {0x5602, "ServerApiError::BadRequest",
     "400 bad_request — the server rejected the request outright",
     "The server refused this request.", "Update the app. If it keeps happening, report this code."},
    {0x5603, "ServerApiError::Server",
     "any other typed status/code from the server, including 500 internal",
     "The server had a problem.", "Try again later."},
    {0x5604, "errcode::already_registered", "409 already_registered — the signalling connection is already registered for this device",
     "This device is already connected to the server.", "Wait a moment; the app reconnects on its own."},
    {0x5605, "errcode::bad_frame", "signalling bad_frame — the server could not read a frame the device sent",
     "The server could not understand a message from this device.", "Update the app, then try again."},
    {0x5606, "errcode::capacity_limited", "503 capacity_limited — the server is at capacity and refused new work",
     "The server is busy.", "Try again in a few minutes."},
    {0x5607, "errcode::closed", "signalling closed — the server closed the connection or the session",
     "The server closed the connection.", "Try again — the app reconnects on its own."},
    {0x5608, "errcode::internal", "500 internal — the server reported an internal failure",
     "The server ran into a problem.", "Try again in a moment. If it keeps happening, report this code."},
    {0x5609, "errcode::internal_error", "500 internal_error — the server reported an internal failure",
     "The server ran into a problem.", "Try again in a moment. If it keeps happening, report this code."},
    {0x560A, "errcode::invalid_plan", "400 invalid_plan — the named plan does not allow this request",
     "Your plan does not allow this.", "Check your plan, then try again."},
    {0x560B, "errcode::length_required", "411 length_required — the upload carried no content length",
     "An upload could not start.", "Update the app, then try again."},
    {0x560C, "errcode::not_registered", "signalling not_registered — a frame arrived before the device completed registration",
     "This device is not connected to the server yet.", "Wait a moment; the app reconnects on its own."},
    {0x560D, "errcode::ping_failed", "signalling ping_failed — the server's keepalive went unanswered",
     "The connection to the server was lost.", "Check your internet connection; the app reconnects on its own."},
    {0x560E, "errcode::plan_in_use", "409 plan_in_use — the plan cannot change while it is in use",
     "That plan cannot be changed right now.", "Try again later."},
    {0x560F, "errcode::push_unavailable", "503 push_unavailable — the server could not deliver a push to the device",
     "The other device could not be notified.", "Ask them to open the app, then try again."},
    {0x5610, "errcode::replaced", "signalling replaced — a newer connection of the same device took over",
     "This device connected again from somewhere else.", "Close other copies of the app on this device."},
    {0x5611, "errcode::slow_consumer", "signalling slow_consumer — the device read its frames too slowly and was cut off",
     "The connection to the server fell behind.", "Check your internet connection; the app reconnects on its own."},
    {0x5612, "errcode::too_large",
     "413 too_large - the request body exceeds the route's cap",
     "That was too large for the server.", "Try something smaller."},
    {0x5613, "errcode::too_many_conns", "429 too_many_conns — the device holds too many connections to the server",
     "This device has too many connections to the server.", "Close other copies of the app, then try again."},
    {0x5614, "errcode::too_many_errors", "signalling too_many_errors — the server closed the connection after repeated bad frames",
     "The server stopped talking to this device.", "Update the app, then try again."},
    {0x5615, "errcode::unauthorized",
     "401 unauthorized - an admin route called without a valid operator token; not a client credential, never healed",
     "The server did not recognise this device.", "Sign in again, then try again."},
    {0x5616, "errcode::unknown_plan", "400 unknown_plan — the named plan does not exist",
     "That plan is not known.", "Update the app, then try again."},
    {0x5617, "errcode::unsupported_media_type", "415 unsupported_media_type — the request body had a content type the server does not take",
     "The server did not accept the request.", "Update the app, then try again."},
    {0x5618, "errcode::write_failed", "signalling write_failed — the server could not write a frame to the device",
     "The connection to the server was interrupted.", "Try again — the app reconnects on its own."},
    {0x5701, "ServerApiError::CertInvalid",
     "400 cert_invalid — the account-signed cert or revocation did not verify",
     "The server did not accept this device's credentials.", "Sign in again on this device."},
    {0x5702, "ServerApiError::AuthFailed",
     "401 bad_signature — request authentication failed",
     "The server could not confirm this device.", "Sign in again on this device."},
    {0x5703, "ServerApiError::ClockSkew",
     "401 on a signed read whose timestamp fell outside the server's 300s window",
     "This device's clock is too far off.", "Turn on automatic date and time, then try again."},
    {0x5704, "ServerApiError::DeviceRevoked",
     "409 device_revoked — re-enrolling a revoked device id; never healed",
     "This device was removed from your account.", "Add it to your account again from a device you still have."},
    {0x5705, "errcode::account_mismatch", "403 account_mismatch — the device signed for a different account than the request names",
     "This device belongs to another account.", "Sign in with the right account."},
    {0x5706, "errcode::auth_failed",
     "auth_failed - the signaling register proof did not verify (bad signature, unknown or revoked device); one re-enroll may heal it, a second is terminal",
     "The server did not accept this device.", "Check the date and time, then sign in again if it keeps happening."},
    {0x5707, "errcode::device_conflict", "409 device_conflict — another device already holds this device id",
     "Another device is using this device's identity.", "Remove the old device from your account, then try again."},
    {0x5801, "errcode::blob_out_of_range", "416 blob_out_of_range — a range past the end of the shared file was requested",
     "Part of the shared file could not be found.", "Open the share link again."},
    {0x5802, "errcode::blob_size_mismatch", "400 blob_size_mismatch — the uploaded share does not have the declared size",
     "The shared file did not upload correctly.", "Share the file again."},
    {0x5803, "errcode::range_not_satisfiable", "416 range_not_satisfiable — the requested byte range cannot be served",
     "Part of the shared file could not be downloaded.", "Open the share link again."},
    {0x5804, "errcode::share_not_ready", "409 share_not_ready — the shared file is still being uploaded",
     "The shared file is not ready yet.", "Wait a moment, then open the link again."},
    {0x5805, "errcode::share_unavailable", "410 share_unavailable — the share link expired or was withdrawn",
     "That share link is no longer available.", "Ask the sender for a new link."},
    {0x5806, "errcode::too_many_uploads",
     "429 too_many_uploads - this server process is at its concurrent raw-upload cap (ONE budget shared by share blobs and mailbox blocks)",
     "Too many shares are uploading at once.", "Wait for the others to finish, then try again."},
    {0x5807, "errcode::upload_stalled",
     "408 upload_stalled - the upload made no progress within the server's idle deadline; resumable from the last acknowledged offset",
     "The share upload stopped.", "Check your internet connection and share the file again."},
    {0x5901, "ServerApiError::OfferNotFound",
     "404 offer_not_found — unknown, expired, or the caller is not a party (uniform 404)",
     "This transfer request is no longer available.", "Ask the sender to send it again."},
    {0x5902, "ServerApiError::OfferQuota",
     "429 offer_quota — the sender already has the maximum parked offers",
     "You have too many transfer requests waiting.", "Wait for some to be answered, then try again."},
    {0x5C01, "ServerApiError::DeviceFieldTooLong",
     "400 device_field_too_long — device name or type exceeds the server cap",
     "This device's name is too long.", "Shorten the device name in settings."},
    {0x5C02, "ServerApiError::DeviceLimit",
     "403 device_limit — enrolling this device exceeds the account plan cap",
     "Your account already has as many devices as it allows.", "Remove a device you no longer use, then try again."},
    {0x5C03, "ServerApiError::UnknownAccount",
     "404 unknown_account — no such account on the server",
     "That account was not found.", "Check you are signed in, then try again."},
    {0x5C04, "ServerApiError::OtpExpired",
     "400 otp_expired — no active code for this handle",
     "That code has expired.", "Request a new code."},
    {0x5C05, "ServerApiError::OtpBadCode",
     "400 otp_bad_code — the submitted code did not match",
     "That code is not correct.", "Check the code and enter it again."},
    {0x5C06, "ServerApiError::HandleNotFound",
     "404 handle_not_verified — unknown OR pending handle; the two are indistinguishable",
     "That address could not be found.", "Check the spelling, or ask them to finish setting up their account."},
    {0x5C07, "ServerApiError::UsernameTaken",
     "409 username_taken — first claim wins",
     "That username is already taken.", "Pick a different username."},
    {0x5C08, "ServerApiError::UsernameInvalid",
     "400 username_invalid — fails the server grammar [a-z0-9_.]{3,32} or is reserved",
     "That username is not allowed.", "Use 3 to 32 characters — letters, numbers, dots or underscores."},
    {0x5C09, "ServerApiError::FriendNotFound",
     "404 not_found — the uniform anti-enumeration miss on the friend graph",
     "That person could not be found.", "Check the username, or ask them to add you first."},
    {0x5C0A, "ServerApiError::EscrowNotFound",
     "404 escrow_not_found — the uniform anti-oracle recovery miss",
     "Recovery details for that account were not found.", "Check the address you entered and your recovery phrase."},
    {0x5C0B, "ServerApiError::EscrowStaleVersion",
     "409 stale_version — a newer recovery wrap already landed",
     "A newer backup already exists.", "Try again — the app will use the newer one."},
    {0x5C0C, "errcode::account_deleted", "410 account_deleted — the account was deleted",
     "This account was deleted.", "Create a new account to keep using the app with others."},
    {0x5C0D, "errcode::account_suspended", "403 account_suspended — the account is suspended",
     "This account is suspended.", "Contact support to find out more."},
    {0x5C0E, "errcode::friend_request_limit", "429 friend_request_limit — too many friend requests are waiting",
     "Too many friend requests are waiting.", "Wait for some to be answered, then try again."},
    {0x5C0F, "errcode::group_limit", "403 group_limit — the account has as many groups, or the group as many members, as allowed",
     "The group limit is reached.", "Remove a group or a member, then try again."},
    {0x5C10, "errcode::last_verified_email", "409 last_verified_email — the account's only verified email cannot be removed",
     "This is your only verified email.", "Add and verify another email first."},
    {0x5C11, "errcode::no_primary_email", "409 no_primary_email — the account has no primary email for this step",
     "Your account has no main email.", "Add an email to your account, then try again."},
    {0x5C12, "errcode::not_group_owner", "403 not_group_owner — only the group's owner may do this",
     "Only the group's owner can do that.", "Ask the owner of the group."},
    {0x5C13, "errcode::otp_attempts_exceeded",
     "429 otp_attempts_exceeded - too many wrong codes for this handle; never auto-healed",
     "Too many wrong codes were entered.", "Ask for a new code, then try again."},
    {0x5C14, "errcode::otp_required", "401 otp_required — this step needs a one-time code first",
     "A confirmation code is needed.", "Ask for a code and enter it."},
    {0x5C15, "errcode::stale_version",
     "409 stale_version - a newer version of the record already exists; heal by re-fetching, re-applying the change and retrying once",
     "Someone changed this before you did.", "Try again - the app picks up the newer version."},
    {0x5C16, "errcode::sync_field_limit", "413 sync_field_limit — a synced field exceeds its size limit",
     "That is too large to sync.", "Use something shorter, then try again."},
    {0x5C17, "errcode::sync_field_not_sealed", "400 sync_field_not_sealed — a synced field arrived without its seal",
     "The server refused data that was not protected.", "Update the app, then try again."},
});

// Runs during compilation only, as the condition of the assertion below. Comparing neighbours is
// enough: if each code is greater than the one before it, the whole table ascends and no code
// occurs twice.
constexpr bool sorted_unique() {
  // Starts at 1 because each step looks back at i - 1. The comparison is >= and not >, so an equal
  // pair fails as well: two rows with 0x5501 side by side would stop the build just as 0x5502
  // before 0x5501 would.
  for (std::size_t i = 1; i < kRows.size(); ++i)
    if (kRows[i - 1].code >= kRows[i].code) return false;
  return true;
}
// Pins the number of rows, so a row added or dropped by accident, for instance in a merge, stops
// the build. Whoever changes the table on purpose must change this number with it.
static_assert(kRows.size() == 110);
// Guards the precondition of the binary search in lookup(). On an unsorted table std::lower_bound
// could miss a row that exists and the user would see the default text. A new row therefore goes
// in at its numeric place, not at the end of its topic.
static_assert(sorted_unique());

}  // namespace

// A view of the constant table, not a copy: it stays valid for the life of the program and lists
// the rows in ascending code order.
std::span<const ErrorCatalogEntry> catalogue() { return kRows; }

// Never fails: the result refers either to a table row or to the default row, both with static
// storage, so callers may keep the reference. For an unknown code the returned row's own code is
// 0, not the one asked for, so a caller that wants to show the number must use its own argument.
const ErrorCatalogEntry& lookup(std::uint16_t code) {
  // Finds the first row whose code is not less than the one asked for, in about seven comparisons
  // for 110 rows. That row is only a candidate: asking for 0x1003 lands on 0x1701, the next code
  // in the table.
  auto it = std::lower_bound(kRows.begin(), kRows.end(), code,
                             [](const ErrorCatalogEntry& row, std::uint16_t c) { return row.code < c; });
  // The end test has to come first, because a code above the last row, such as 0x6000, gives an
  // iterator that must not be dereferenced. The equality test then turns away a mere neighbour, as
  // with 0x1003 above.
  if (it != kRows.end() && it->code == code) return *it;
  return kDefaultRow;
}

// The decision rests on the row's name, not on its number, since the ranges are mixed: 0x2601 is
// "ServerApiError::Transport" and counts, while its neighbour 0x2602 is
// "PnError::RelayPeerOffline" and does not. The name prefix of a new row therefore also decides
// whether parse_code() accepts its code.
bool is_server_row(const ErrorCatalogEntry& row) {
  return row.name.starts_with("ServerApiError::") || row.name.starts_with("errcode::");
}

// Reads exactly the digits that marker() writes and then asks the table whether the code may come
// from text. An empty result means either bad digits or a code that is not a server row; the
// caller cannot tell the two apart.
std::optional<std::uint16_t> parse_code(std::string_view four) {
  // Exactly four digits are required, so "501" and "05501" are both refused. This also bounds the
  // loop below to 16 bits of input, which is what a std::uint16_t holds.
  if (four.size() != 4) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : four) {
    unsigned digit;
    // Only uppercase hex letters are taken, in line with the format marker() uses: "550A" is read
    // and "550a" is refused. There is no sign, prefix or blank to skip; the first other character
    // ends the call.
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Each digit moves the earlier ones up by four bits. "550A" goes through 0x5, 0x55 and 0x550
    // to 0x550A. The shift is done in a wider type after integer promotion, and the cast back
    // loses nothing because there are no more than four digits.
    value = static_cast<std::uint16_t>((value << 4) | digit);
  }
  // Well-formed digits are not enough. "5501" passes because its row is
  // "ServerApiError::QuotaItemTooLarge", while "1801" is refused although it has a row, because
  // "PnError::Keystore" describes a failure on the device itself. Text can thus not pass off a
  // local code as one the server sent.
  if (!is_server_row(lookup(value))) return std::nullopt;
  return value;
}

// Looks only at the last kMarkerLen characters, so a marker in the middle of a text, or one
// followed by a full stop or a blank, is not found. For "Upload failed [E-5501]" the tail is "
// [E-5501]" and the result is 0x5501. With two markers in a row, the last one counts.
std::optional<std::uint16_t> embedded_code(std::string_view text) {
  // Must stand before the subtraction: sizes are unsigned, and a shorter text would wrap the start
  // to a huge position. A text that is exactly one marker long passes and starts at 0.
  if (text.size() < kMarkerLen) return std::nullopt;
  const std::size_t start = text.size() - kMarkerLen;
  // The marker must start on a character boundary.
  if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) return std::nullopt;
  const std::string_view tail = text.substr(start);
  // The leading blank is part of the marker, so "failed[E-5501]" does not match. Prefix and
  // closing bracket are tested here, and what lies between them is left to parse_code().
  if (!tail.starts_with(" [E-") || tail.back() != ']') return std::nullopt;
  // The prefix takes positions 0 to 3 (blank, bracket, E, hyphen), so the digits are at 4 to 7 and
  // the bracket follows them. A change to the format in marker() has to be carried over to these
  // offsets, to the prefix above and to kMarkerLen.
  return parse_code(tail.substr(4, 4));
}

// Uses the same test as embedded_code(), so text is cut only when a code was really recognised. A
// suffix with a local or unknown code, such as " [E-1801]", stays visible. The result is a view
// into the caller's text and must not outlive it.
std::string_view strip_embedded_code(std::string_view text) {
  // Removes one marker per call, blank included, so "Upload failed [E-5501]" becomes "Upload
  // failed" with no trailing blank. A text with two markers keeps the first, and a text that is
  // nothing but a marker becomes empty.
  if (embedded_code(text)) return text.substr(0, text.size() - kMarkerLen);
  return text;
}

// Meant to be appended to a message as it is, since the separating blank is included. The code is
// padded to four uppercase digits, and a 16-bit value never needs more, so the suffix is nine
// characters long for every code. No table check is made: a local code such as 0x1801 is written
// too, but embedded_code() will not read it back.
std::string marker(std::uint16_t code) { return fmt::format(" [E-{:04X}]", code); }

// The bare form without blank or brackets, for example "E-550A". embedded_code() does not
// recognise it, so text that must be read back needs marker() instead.
std::string code_text(std::uint16_t code) { return fmt::format("E-{:04X}", code); }

}  // namespace pn::error_code
