// Every action the screens can call, by name, with its arguments and its
// result. The bootstrap's table is checked against `Actions`, and the screens
// reach it only through this type, so a misspelt name or a wrong argument is
// a type error. Each area's table types itself with its own part.
import type { FeedEvent } from "./feed";

/** A recipient as the send actions take it. */
export type SendTarget =
  | { kind: "friend"; account: string }
  | { kind: "friend-device"; account: string; deviceId: string }
  | { kind: "device"; deviceId: string }
  | { kind: "nearby"; deviceId: string };

/** The settings updateSettings changes; the others it leaves. */
export type SettingsPatch = Partial<{
  downloadDir: string;
  visible: boolean;
  clipboardSync: boolean;
  clipboardFilesAutoSync: boolean;
  runInBackground: boolean | null;
  autoDeleteDays: number;
  autoLockMinutes: number;
  readReceipts: boolean;
  presenceOnline: boolean;
}> &
  Record<string, unknown>;

export interface SignOutEverywhereResult {
  revoked: string[];
  notRevoked: string[];
  detail: string | null;
}

/** One member's outcome of a group send. */
export interface GroupSendOutcome {
  account: string;
  lane: "live" | "mailbox" | "skipped" | "failed";
  detail: string;
}

export interface PickedFile {
  path: string;
  name: string;
  size: number;
}

export interface FriendDevice {
  deviceId: string;
  name: string;
  form: string;
}

export interface CreatedShareLink {
  shareId: string;
  link: string;
  password: string;
  names: string[];
}

export interface StorageUsage {
  receivedBytes: number;
  receivedFiles: number;
  stagedBytes: number;
  stagedFiles: number;
}

export interface AccountUsage {
  accountId: string;
  planId: string;
  month: string;
  lanes: { lane: string; usedBytes: number; limitBytes: number; metered: boolean }[];
}

export interface DeleteReceipt {
  receiptId: string;
  deletedAt: number;
  tablesPurged: number;
}

/** The account, its e-mail handles, username, profile, sign-out, recovery and enrollment. */
export interface AccountActions {
  /** Whether this call made the account (false: one was there already). */
  createAccount: (name: string) => Promise<boolean>;
  claimEmail: (email: string) => Promise<unknown>;
  verifyOtp: (email: string, code: string) => Promise<void>;
  requestChangePrimaryOtp: (email: string) => Promise<unknown>;
  setPrimary: (email: string, code: string) => Promise<void>;
  requestRemoveOtp: (email: string) => Promise<unknown>;
  removeEmail: (email: string, code: string) => Promise<void>;
  claimUsername: (handle: string) => Promise<void>;
  resolveUser: (handle: string) => Promise<unknown>;
  setDisplayName: (name: string) => Promise<void>;
  setUserAvatarPreset: (presetId: string) => Promise<void>;
  setUserAvatarPhoto: () => Promise<void>;
  clearUserAvatar: () => Promise<void>;
  setDeviceAvatarPreset: (keyOrId: string, presetId: string) => Promise<void>;
  setDeviceAvatarPhoto: (keyOrId: string) => Promise<void>;
  clearDeviceAvatar: (keyOrId: string) => Promise<void>;
  signOut: () => Promise<void>;
  discardUnclaimedAccount: () => Promise<void>;
  signOutEverywhere: () => Promise<SignOutEverywhereResult>;
  recoveryPhraseStatus: () => Promise<{ exists: boolean; confirmed: boolean }>;
  revealRecoveryPhrase: () => Promise<string[]>;
  makeNewRecoveryPhrase: () => Promise<string[]>;
  confirmPhraseWrittenDown: () => Promise<void>;
  requestRecoveryOtp: (email: string) => Promise<unknown>;
  recoverAccount: (email: string, code: string, words: string[]) => Promise<void>;
  startEnrollmentOffer: () => Promise<void>;
  startEnrollmentOfferBle: () => Promise<void>;
  joinFromEnrollmentQr: (qrUri: string) => Promise<void>;
  joinFromEnrollmentCode: (numericCode: string, id?: string) => Promise<void>;
  respondEnrollmentInvite: (id: string, accept: boolean) => Promise<void>;
  inviteDeviceToAccount: (deviceKey: string) => Promise<void>;
  approveEnrollment: () => Promise<void>;
  cancelEnrollment: () => Promise<void>;
  startEnrollDiscovery: () => Promise<void>;
  stopEnrollDiscovery: () => Promise<void>;
}

/** Friends, groups, offers and the mailbox. */
export interface FriendsActions {
  addFriend: (handleOrUsername: string) => Promise<void>;
  respondFriendRequest: (account: string, accept: boolean) => Promise<void>;
  removeFriend: (account: string) => Promise<void>;
  blockFriend: (account: string, name?: string) => Promise<void>;
  unblockUser: (account: string) => Promise<void>;
  refreshFriends: () => Promise<void>;
  getFriendDeviceAcl: (account: string) => Promise<string[]>;
  setFriendDeviceAcl: (account: string, deviceIds: string[]) => Promise<void>;
  setFriendAutoAccept: (account: string, on: boolean) => Promise<void>;
  refreshGroups: () => Promise<unknown>;
  createGroup: (name: string, members: string[]) => Promise<string>;
  updateGroup: (groupId: string, name: string, members: string[]) => Promise<void>;
  deleteGroup: (groupId: string) => Promise<void>;
  leaveGroup: (groupId: string) => Promise<void>;
  respondToOffer: (offerId: string, accept: boolean) => Promise<void>;
  /** The saved path of the fetched item, or "" when the answer names none. */
  fetchMailboxItem: (itemId: string) => Promise<string>;
  declineMailboxBatch: (itemIds: string[]) => Promise<void>;
  sendViaMailbox: (account: string, paths?: string[]) => Promise<void>;
  /** One parked item per file, in order, each sealed for that own device. */
  sendToDeviceViaMailbox: (deviceId: string, paths: string[]) => Promise<void>;
  sendToGroup: (groupId: string, paths: string[]) => Promise<GroupSendOutcome[]>;
}

/** The nearby road: devices, pairing, sending, transfer controls, receiving, quick share, share links. */
export interface NearbyActions {
  deviceIdOf: (keyOrId: string) => Promise<string>;
  pickFiles: () => Promise<PickedFile[]>;
  /** The session's or the offer's id ("" for an account-addressed friend send). */
  sendFiles: (target: SendTarget, paths?: string[], kind?: string) => Promise<string>;
  sendText: (target: SendTarget, text: string) => Promise<string>;
  loadFriendDevices: (account: string) => Promise<FriendDevice[]>;
  localPathOffers: (deviceId: string) => Promise<unknown>;
  clearPendingShare: () => Promise<void>;
  renameDevice: (keyOrId: string, name: string) => Promise<void>;
  revokeDevice: (keyOrId: string) => Promise<void>;
  unpairDevice: (deviceId: string) => Promise<void>;
  retryConnect: (key: string) => Promise<void>;
  startNearbyDiscovery: () => Promise<void>;
  stopNearbyDiscovery: () => Promise<void>;
  getPairingQr: () => Promise<unknown>;
  beginPairing: (deviceId: string) => Promise<string>;
  beginPairingFromQr: (text: string) => Promise<string>;
  confirmPairingSas: (pairingId: string, sas: string[]) => Promise<void>;
  cancelPairing: (pairingId: string) => Promise<void>;
  pauseTransfer: (sessionId: string) => Promise<void>;
  resumeTransfer: (sessionId: string) => Promise<void>;
  cancelTransfer: (sessionId: string) => Promise<void>;
  cancelTransferOffer: (offerId: string) => Promise<void>;
  retryOfferSend: (offerId: string) => Promise<void>;
  sendOfferFilesViaMailbox: (offerId: string) => Promise<void>;
  getCommittedOffset: (sessionId: string, fileId: string) => Promise<number>;
  acceptNearbyIncoming: (sessionId: string) => Promise<void>;
  rejectNearbyIncoming: (sessionId: string) => Promise<void>;
  notify: (post: { kind: string; tag: string; title: string; body: string }) => Promise<void>;
  markTransferSeen: (id: string) => Promise<void>;
  deleteTransferRecord: (id: string) => Promise<void>;
  quickShareShow: () => Promise<unknown>;
  quickShareCancel: () => Promise<void>;
  quickShareBeginFromCode: (code: string) => Promise<string>;
  quickShareConfirmSas: (sas: string[]) => Promise<void>;
  endQuickShare: () => Promise<void>;
  createShareLink: (paths?: string[]) => Promise<CreatedShareLink>;
  shareLinkUrl: (id: string) => Promise<string>;
  openExternal: (url: string) => Promise<void>;
}

/** The Settings tab: settings, the PIN, storage, history, permissions, the firewall, the account's usage and deletion. */
export interface SettingsActions {
  updateSettings: (patch: SettingsPatch) => Promise<void>;
  chooseDownloadDir: () => Promise<string | null>;
  setAppPin: (pin: string) => Promise<void>;
  clearAppPin: () => Promise<void>;
  storageUsage: () => Promise<StorageUsage>;
  clearStagedCache: () => Promise<number>;
  clearTransferHistory: () => Promise<void>;
  permissionRows: () => Promise<{ key: string; status: string }[]>;
  resolvePermission: (key: string) => Promise<void>;
  firewallOpenPorts: () => Promise<string>;
  openFirewallSettings: () => Promise<void>;
  accountUsage: () => Promise<AccountUsage>;
  requestDeleteAccountOtp: (email: string) => Promise<void>;
  deleteAccount: (code: string) => Promise<DeleteReceipt>;
}

/** The page's own: the feed, the active list, the lock, the clipboard, the journal, files and the shell's hand-offs. */
export interface PageActions {
  subscribeEvents: (listener: (ev: FeedEvent) => void) => Promise<() => void>;
  /** A finished row leaves the active list; its record stays in Activity. */
  dismissTransfer: (id: string) => Promise<void>;
  verifyAppPin: (pin: string) => Promise<boolean>;
  copyText: (text: string) => Promise<void>;
  setClipboardSync: (on: boolean) => Promise<void>;
  pinClip: (key: string, pinned: boolean) => Promise<void>;
  copyClip: (key: string) => Promise<void>;
  copyClipToDevice: (key: string, deviceId: string) => Promise<void>;
  deleteClip: (key: string) => Promise<void>;
  readClipText: (key: string) => Promise<string>;
  /** The chosen folder, an empty text, or null when the dialog was cancelled. */
  saveClipFiles: (key: string) => Promise<string | null>;
  resolveFilesConsent: (accept: boolean) => Promise<void>;
  openWifiSettings: () => Promise<void>;
  journalAppend: (level: string, tag: string, message: string) => Promise<void>;
  journalRead: (limit?: number) => Promise<unknown>;
  journalPath: () => Promise<string>;
  setJournalLevel: (level: string) => Promise<void>;
  setDownloadDir: (path: string) => Promise<void>;
  chooseFolder: (title?: string) => Promise<string | null>;
  readFileMeta: (localPath: string) => Promise<unknown>;
  parkShare: (paths: string[]) => Promise<void>;
  takePendingShare: () => Promise<string[]>;
  takeDeepLink: () => Promise<string | null>;
  chooseGuestMode: () => Promise<void>;
}

/** Every action the screens can call. */
export interface Actions extends PageActions, AccountActions, FriendsActions, NearbyActions, SettingsActions {}
