// Data of the error rules: the classification table, the texts of bare
// error kinds and the blocked-transfer texts.

export type Remedy = "retry" | "none" | "data" | "wifi" | "bluetooth";

type Match = { starts: string } | { ends: string } | { contains: string };

export interface Rule {
  kind: string;
  remedy: Remedy;
  match: Match[];
  text: string;
}

const s = (starts: string): Match => ({ starts });
const e = (ends: string): Match => ({ ends });
const c = (contains: string): Match => ({ contains });

const PEER_UNREACHABLE =
  "They can't be reached right now — their device may be off or on another network. Retry, or send via the mailbox.";
const NO_LOCAL_PATH =
  "Nothing on this device could reach them. Check Wi-Fi is on — a direct Wi-Fi link needs the radio, not internet — then retry.";

export const COULD_NOT_SAVE = "The receiving device could not save the file: its download folder is missing or cannot be written to.";
export const COULD_NOT_SAVE_HINT = "Ask them to check that folder or choose another one, then send it again.";
const SAVED_NOWHERE_HERE = "This device could not save the file in ";
// A build whose server address is plain ws:// to another machine: the client refuses it, rightly.
export const PLAINTEXT_SERVER =
  "This program reaches an account server on another machine only over TLS, and it was built with a plain ws:// address for it.";
export const PLAINTEXT_SERVER_HINT =
  "Build it again with a wss:// address (PN_SIGNAL_URL=wss://HOST:PORT/ws ./scripts/run) and a server certificate this machine trusts.";
export const PEER_FORGOT_PAIRING =
  "The other device answered that it does not know this device, so nothing was sent. If it lost its pairings, pair again on the nearby screen, then send.";

/** What the receiving side says about a file it could not save, naming its folder. */
export function couldNotSaveIn(folder: string): string {
  const where = folder.trim() === "" ? "your download folder" : folder;
  return `${SAVED_NOWHERE_HERE}${where}. Check that the folder exists and can be written to, then ask them to send it again.`;
}

/** A received transfer's failure as its receiver reads it: an unsaved file names the folder; the code stays. */
export function receiverFailure(text: string, folder: string): string {
  if (!text.startsWith(COULD_NOT_SAVE)) return text;
  return couldNotSaveIn(folder) + text.slice(COULD_NOT_SAVE.length);
}

/**
 * The remedy under a note that a rule wrote in place of its code's note: the
 * rule's own, "" when the note already says it, null when the code's fix hint
 * fits.
 */
export function ownRemedy(note: string): string | null {
  if (note.startsWith(COULD_NOT_SAVE)) return COULD_NOT_SAVE_HINT;
  if (note.startsWith(SAVED_NOWHERE_HERE) || note === PEER_FORGOT_PAIRING) return "";
  if (note === PLAINTEXT_SERVER) return PLAINTEXT_SERVER_HINT;
  return null;
}

// The core's kind wording in front of a message ("transport error: …"); rules are also tried without it.
export const KIND_PREFIXES = [
  "transport error: ",
  "protocol error: ",
  "io error: ",
  "internal error: ",
  "invalid argument: ",
  "verification failed: ",
];

export const GENERIC_TEXT = "Something went wrong. Please try again.";

/** Kinds whose text says more than the note of the code the failure carries. */
export const SPECIFIC_KINDS: ReadonlySet<string> = new Set(["could-not-save", "peer-forgot-pairing", "server-plaintext", "clip-gone", "clip-stalled"]);
export const NETWORK_TEXT = "Can't reach the internet right now. Check Wi-Fi or mobile data, then try again.";

// Tried top to bottom against the lower-cased message; the first match wins.
export const RULES: readonly Rule[] = [
  // The receiver's own token for a file it could not place; it outranks the verification wording it may come in.
  { kind: "could-not-save", remedy: "none", match: [c("could-not-write-download")], text: COULD_NOT_SAVE },
  // A receiver that holds no pairing with this device (its pairings lost or set aside) says so in the clear.
  { kind: "peer-forgot-pairing", remedy: "none", match: [c("replied unknown-peer on an unauthenticated connection")], text: PEER_FORGOT_PAIRING },
  { kind: "verification-failed", remedy: "retry", match: [s("file verification failed:")], text: "The file didn't come through intact. It needs to be sent again." },
  { kind: "quick-share-ended", remedy: "none", match: [c("quick share with")], text: "That Quick Share has ended. Ask them for a new code, then send it again." },
  { kind: "no-local-path", remedy: "wifi", match: [c("is not reachable right now: no route was even tried")], text: NO_LOCAL_PATH },
  { kind: "no-radio-available", remedy: "wifi", match: [s("no radio available:")], text: "This device has no radio switched on, so there is nothing to reach anyone with. Turn on Wi-Fi or Bluetooth, then try again." },
  { kind: "bluetooth-stuck", remedy: "bluetooth", match: [s("bluetooth advertiser stuck:")], text: "Bluetooth is on, but this device could not get on the air — the app restarted its own advertiser and the system refused every attempt. Try again in a moment. If it keeps failing, turn Bluetooth off and on. If that still does not help, restart this device." },
  { kind: "transfer-timeout", remedy: "retry", match: [s("the transfer waited too long for a connection:")], text: "The transfer timed out waiting for a connection. Send it again." },
  { kind: "rate-limited", remedy: "retry", match: [c("rate limited:")], text: "Too many attempts. Wait a bit and try again." },
  { kind: "otp-expired", remedy: "retry", match: [c("otp expired:")], text: "That code has expired. Request a new one." },
  { kind: "otp-bad-code", remedy: "retry", match: [c("otp bad code:")], text: "That code is incorrect. Check it and try again." },
  { kind: "handle-not-found", remedy: "none", match: [c("handle not verified:")], text: "Not found — no user with that username or email." },
  { kind: "mailbox-quota", remedy: "none", match: [c("mailbox quota:")], text: "The file is too large or your mailbox quota is full." },
  { kind: "mailbox-expired", remedy: "none", match: [c("mailbox item expired:")], text: "This item has expired and is no longer available." },
  { kind: "mailbox-claimed", remedy: "none", match: [s("mailbox item claimed by another device")], text: "Another of your devices already downloaded this." },
  { kind: "no-server", remedy: "data", match: [c("no signal server configured")], text: "You're offline. Turn on Wi-Fi or mobile data, then try again." },
  // A copied item's files that the device which copied them no longer serves, or never sent.
  { kind: "clip-gone", remedy: "none", match: [c("clipboard clip is gone:")], text: "That clipboard item is gone — copy it again" },
  { kind: "clip-stalled", remedy: "retry", match: [c("clipboard clip stalled:")], text: "The other device never sent the copied files" },
  // The refusal (the core's words, or this text again once a server call carried it).
  { kind: "server-plaintext", remedy: "none", match: [c("refusing plaintext"), s(PLAINTEXT_SERVER.toLowerCase())], text: PLAINTEXT_SERVER },
  { kind: "device-unregistered", remedy: "none", match: [e("unknown device")], text: "Still setting this device up. Try again in a moment." },
  { kind: "device-revoked", remedy: "none", match: [s("device revoked"), c("device_revoked"), c("device is revoked")], text: "This device was removed from the account." },
  { kind: "device-limit", remedy: "none", match: [c("device limit:")], text: "This account already has its maximum number of devices. Remove one first." },
  { kind: "no-primary-email", remedy: "none", match: [c("no_primary_email")], text: "This account has no primary email to send a code to." },
  { kind: "last-verified-email", remedy: "none", match: [c("last_verified_email")], text: "This is the only verified email on your account. Add and verify another one before removing it." },
  { kind: "friend-request-limit", remedy: "none", match: [c("friend_request_limit")], text: "Too many friend requests are waiting to be answered. Try again once some have been accepted or cleared." },
  { kind: "otp-required", remedy: "none", match: [c("otp_required")], text: "That change needs a code from your primary email address. Request one, then try again." },
  { kind: "username-taken", remedy: "none", match: [c("username taken:")], text: "That username is already taken. Try another." },
  { kind: "username-invalid", remedy: "none", match: [c("username invalid:")], text: "That username is not allowed. Try another." },
  { kind: "no-server-link", remedy: "data", match: [s("this device has no server connection, so friend")], text: "You're offline, so they can't be reached from here. Turn on Wi-Fi or mobile data, then try again." },
  { kind: "peer-unreachable", remedy: "retry", match: [c("is not reachable right now"), c("signal: peer offline")], text: PEER_UNREACHABLE },
  { kind: "account-deleted", remedy: "none", match: [c("account_deleted")], text: "This account was deleted and cannot be used again. Create a new one to keep going." },
  { kind: "account-suspended", remedy: "none", match: [c("account_suspended")], text: "This account is suspended. Contact support to have it restored." },
  { kind: "capacity-limited", remedy: "retry", match: [c("capacity_limited")], text: "The service is at its limit right now. Nothing is wrong with your account — try again shortly." },
  { kind: "sync-field-limit", remedy: "none", match: [c("sync_field_limit")], text: "Your profile has too much stored on it to sync. Remove something and try again." },
  { kind: "sync-field-not-sealed", remedy: "none", match: [c("sync_field_not_sealed")], text: "This device could not sync your account details, so friends may not be able to send to you while you are offline. Update the app, then try again." },
  { kind: "not-group-owner", remedy: "none", match: [c("not_group_owner")], text: "Only the group's owner can change it. You can still send to the group, or leave it." },
  { kind: "group-limit", remedy: "none", match: [c("group_limit")], text: "This group is full, or you already have as many groups as you can own." },
  { kind: "session-replay", remedy: "none", match: [s("session-hello replay")], text: "That transfer was already started once. Ask them to send it again." },
  { kind: "session-cancelled", remedy: "none", match: [s("send session cancelled")], text: "The transfer was cancelled." },
  { kind: "session-cancelled", remedy: "none", match: [s("the transfer was declined: ")], text: "The transfer was ended." },
  { kind: "source-file-changed", remedy: "retry", match: [s("source file changed during transfer")], text: "The file changed while it was being sent. Send it again." },
  { kind: "friend-acl-refused", remedy: "none", match: [s("friend session targets a device not in this friend's device acl")], text: "They haven't shared that device with you. Ask them to allow it, or pick another of their devices." },
  { kind: "nearby-session-gone", remedy: "none", match: [s("unknown nearby session"), c("is not awaiting consent"), c("is claimed by more than one peer")], text: "That request is no longer waiting. Ask them to send it again." },
  { kind: "nearby-session-gone", remedy: "none", match: [s("too many in-flight nearby consent sessions")], text: "Too many requests at once. Ask them to try again in a moment." },
  { kind: "receiver-busy", remedy: "retry", match: [c("(too-many-sessions)"), c("rejected the nearby session: too-many-sessions")], text: "The other device is busy with too many transfers right now. Try again once one has finished." },
  { kind: "peer-incompatible", remedy: "none", match: [c("not supported on a nearby receiver"), s("shared clipboard not supported on this receiver"), s("no cert-kex responder is armed on this receiver")], text: "The other device doesn't support that yet. Update Pellun on both devices." },
  { kind: "ceremony-cancelled", remedy: "none", match: [s("nearby pairing: cancelled")], text: "Pairing was cancelled." },
  { kind: "ceremony-cancelled", remedy: "none", match: [s("nearby pairing: unknown pairing")], text: "That pairing is no longer open. Start it again from both devices." },
  { kind: "ceremony-cancelled", remedy: "none", match: [s("enrollment join cancelled")], text: "Linking was cancelled." },
  { kind: "pairing-busy", remedy: "retry", match: [s("nearby pairing: too many concurrent pairings")], text: "Too many pairings at once. Finish or cancel one, then try again." },
  { kind: "quick-sas-ambiguous", remedy: "none", match: [c("quick-share sas: two windows are waiting")], text: "Two Quick Share codes are waiting for a check on this device, so there is no way to tell which one these words belong to. Stop this one and ask them for a fresh code." },
  { kind: "enroll-locked-out", remedy: "none", match: [s("enrollment locked out")], text: "Too many failed attempts. Wait a few minutes before linking again." },
  { kind: "enroll-mismatch", remedy: "retry", match: [s("offer aborted"), s("enroll credential cert.did"), s("low-order x25519 point")], text: "The two devices didn't match, so linking was stopped. Start again and check the words are identical on both screens." },
  { kind: "enroll-code-invalid", remedy: "none", match: [s("enroll qr:")], text: "That isn't a valid Pellun link code." },
  {
    kind: "enroll-code-shared",
    remedy: "none",
    match: [c("devices on this network offer that code")],
    text: "More than one device on this network offers that code, so it could be someone else's. Pick the device you are joining from the list below by its address.",
  },
  { kind: "enroll-words-timeout", remedy: "retry", match: [s("the words were not confirmed on this device in time")], text: "The words were not confirmed in time, so linking was stopped. Start again." },
  { kind: "port-busy", remedy: "retry", match: [s("bind control"), s("could not open the add-device session")], text: "Pellun is already using that connection. Close any other linking screen on this device, then try again." },
  {
    kind: "core-internal",
    remedy: "retry",
    match: [
      s("no upload token for file"),
      c("tlscertfp not 32 bytes"),
      s("bad session id"),
      s("bad file id in progress-query"),
      s("nearby receiver already running"),
      s("no running nearby receiver"),
      s("nearby hello:"),
      s("nearby-pair line too long"),
      s("nearby pairing: duplicate pairingid"),
      s("nearby pairing: set_pairing_listener not called"),
    ],
    text: GENERIC_TEXT,
  },
  { kind: "no-account", remedy: "none", match: [s("no account provisioned"), s("no account found"), s("no account on this device")], text: "There is no account on this device yet." },
  { kind: "account-exists", remedy: "none", match: [s("an account is already provisioned"), s("an account already exists on this device")], text: "This device already has an account. Sign out or remove it here first — a device can only join an account when it has none." },
  { kind: "account-not-discardable", remedy: "none", match: [c("account is not discardable")], text: "This account already has data on it. Sign out of it instead." },
];

export function ruleMatches(rule: Rule, lower: string): boolean {
  return rule.match.some((m) =>
    "starts" in m ? lower.startsWith(m.starts) : "ends" in m ? lower.endsWith(m.ends) : lower.includes(m.contains),
  );
}

// The message of an error object that carries only a kind.
export const KIND_TEXTS: Readonly<Record<string, string>> = {
  NoAccount: "No account found. Please create or enroll into an account.",
  AccountExists: "An account already exists on this device.",
  InvalidArgument: "Invalid argument provided.",
  UnknownDevice: "Device not found in the account roster.",
  CertInvalid: "Device certificate or TLS fingerprint is invalid. Connection refused.",
  VerificationFailed: "integrity check failed",
  Transport: "A transport error occurred. Please check your network connection.",
  Protocol: "A protocol error occurred. The remote device may be running an incompatible version.",
  Keystore: "A secure keystore error occurred. Device security credentials may be unavailable.",
  Cancelled: "The operation was cancelled.",
  Io: "A network or file I/O error occurred.",
  Internal: "An internal error occurred.",
  NoRadioAvailable: "No radio is switched on. Turn on Wi-Fi or Bluetooth, then try again.",
  BluetoothAdvertiserStuck: "Bluetooth is on, but this device could not get on the air. Try again in a moment.",
  TransferVerificationFailed: "The file didn't come through intact. It needs to be sent again.",
  PeerNotReachable: PEER_UNREACHABLE,
  PeerNoApplicableRung: NO_LOCAL_PATH,
  NoLiveBleControlWire: "The Bluetooth link to that device is gone. Bring the devices closer, then try again.",
  BleLinkOpenFailed: "Could not open a Bluetooth link to that device. Check Bluetooth is on for both devices, bring them closer, then try again.",
  PathDecisionTimedOut: "Nobody picked a way to send this in time.",
  ControlLinkLost: "The connection to the other device dropped.",
  RelayPeerOffline: "The other device is not online.",
  DeviceOffline: "This device is not connected to any network.",
};

export const NETWORK_KINDS: ReadonlySet<string> = new Set([
  "Transport",
  "Io",
  "PeerNotReachable",
  "PeerNoApplicableRung",
  "NoLiveBleControlWire",
  "BleLinkOpenFailed",
  "ControlLinkLost",
  "DeviceOffline",
]);

export const MARKER_KINDS: ReadonlySet<string> = new Set(["InvalidArgument", "Internal", "CertInvalid", "Transport", "Protocol"]);

export type BlockedReason = "wifi-off" | "bluetooth-off" | "internet-off" | "peer-away" | "peer-paused" | "radio-stuck";

export const BLOCKED_TEXTS: Readonly<Record<BlockedReason, { self: string; peer: string; remedy: Remedy }>> = {
  "wifi-off": {
    self: "Paused — Wi-Fi is off or not connected. Switch it on or join a network to continue.",
    peer: "Paused — waiting for {name}'s Wi-Fi.",
    remedy: "wifi",
  },
  "bluetooth-off": {
    self: "Paused — Bluetooth is off. Turn it on to continue.",
    peer: "Paused — waiting for {name}'s Bluetooth.",
    remedy: "bluetooth",
  },
  "internet-off": {
    self: "Paused — you're offline. Turn on Wi-Fi or mobile data to continue.",
    peer: "Paused — waiting for {name} to get back online.",
    remedy: "data",
  },
  "peer-away": {
    self: "Paused — waiting for {name}'s connection. We'll continue when they're back.",
    peer: "Paused — waiting for {name}'s connection. We'll continue when they're back.",
    remedy: "none",
  },
  "peer-paused": {
    self: "Paused — waiting for {name}. We'll continue as soon as they're ready.",
    peer: "Paused — waiting for {name}. We'll continue as soon as they're ready.",
    remedy: "none",
  },
  "radio-stuck": {
    self: "Paused — Bluetooth is on but this device can't get on the air. We'll keep trying.",
    peer: "Paused — {name}'s Bluetooth is on but their device can't get on the air.",
    remedy: "bluetooth",
  },
};
