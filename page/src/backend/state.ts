// The page's stores: their shapes, first values, and the set the bootstrap owns.
import type { DeviceRow, Friend } from "./devices";
import { createStore, type Store } from "./store";
import type { ActiveTransfer, HistoryRow, MissedOffer, OfferRow } from "./transfers";

export interface Caps {
  journal: boolean;
  journalLevel: boolean;
  cancelOffer: boolean;
  accountUsage: boolean;
  savedFiles: boolean;
  parkShare: boolean;
  chooseDownloadDir: boolean;
  clipTextRead: boolean;
  clipFilesSave: boolean;
  pasteText: boolean;
  filesConsentPrompt: boolean;
  backgroundClipboardCapture: boolean;
  mockBridge: boolean;
  appSettingsPage: boolean;
  signOutEverywhere: boolean;
  deleteAccount: boolean;
  changePrimary: boolean;
  osNotifications: boolean;
  quickShareScan: boolean;
  enableWifiPrompt: boolean;
  grantSettings: boolean;
}

export const INITIAL_CAPS: Caps = {
  journal: false,
  journalLevel: false,
  cancelOffer: false,
  accountUsage: true,
  savedFiles: true,
  parkShare: true,
  chooseDownloadDir: true,
  clipTextRead: true,
  clipFilesSave: true,
  pasteText: true,
  filesConsentPrompt: true,
  backgroundClipboardCapture: true,
  mockBridge: false,
  appSettingsPage: false,
  signOutEverywhere: true,
  deleteAccount: true,
  changePrimary: true,
  osNotifications: true,
  quickShareScan: false,
  enableWifiPrompt: true,
  grantSettings: false,
};

export interface TransfersState {
  active: ActiveTransfer[];
  history: HistoryRow[];
  offers: OfferRow[];
  /** Offers that expired or were cancelled before an answer, newest last. */
  missed: MissedOffer[];
  /** The history has been read from the core at least once. */
  historyRead: boolean;
  pendingShare: string[];
  /** An offer's id -> the id of the session that carries its files, so a
   * screen opened for the offer follows the transfer. */
  followedBy: Record<string, string>;
}

export interface ClipboardState {
  enabled: boolean;
  history: unknown[];
  status: unknown;
  needsFilesConsent: boolean;
}

export interface FriendsState {
  friends: Friend[];
  requests: unknown[];
  devices: Record<string, unknown>;
  lastReconcileAt: number;
}

export interface Group {
  groupId: string;
  name: string;
  members: string[];
  owner: string;
  createdAt: number;
}

export interface AccountState {
  hasAccount: boolean;
  mode: "guest" | "undecided" | "account";
  accountId: string;
  deviceId: string;
  displayName: string;
  email: string | null;
  emails: string[];
  primary: string | null;
  handle: string | null;
  serverConnected: boolean;
  revoked: boolean;
  revokedBy: string;
  serverHost: string;
  avatar?: string | null;
}

export interface BlePlane {
  started: boolean;
  advertising: boolean | null;
  scanning: boolean | null;
}

export interface FirewallProblem {
  kind: unknown;
  state: string;
  ports: unknown;
}

export interface SettingsState {
  caps: Caps;
  downloadDir: string;
  keystoreBackend: string;
  visible: boolean;
  clipboardSync: boolean;
  clipboardFilesAutoSync: boolean;
  autoDeleteDays: number;
  autoLockMinutes: number;
  appPinSet: boolean | null;
  readReceipts: boolean;
  presenceOnline: boolean;
  biometric: string;
  storageUsedBytes: number;
  runInBackground: boolean;
  blePlane: BlePlane;
  blePermissionDenied: boolean;
  firewall: FirewallProblem | null;
}

/** One mailbox item as the page shows it. */
export interface InboxRow {
  id: string;
  fileCount: number;
  fromAccount: string;
  from: string;
  summary: string;
  expiresAt: number;
  sizeBytes: number;
  groupId: string | null;
}

export interface MailboxState {
  inbox: InboxRow[];
  /** The inbox has been read from the server at least once. */
  inboxRead: boolean;
  shares: unknown[];
}

export interface EnrollmentState {
  phase: string;
  qr: string;
  code: string;
  sas: string[];
  error: string | null;
  ble: boolean;
}

export type DevicesState = DeviceRow[];

export function initialAccount(guest: boolean, serverHost: string): AccountState {
  return {
    hasAccount: false,
    mode: guest ? "guest" : "undecided",
    accountId: "",
    deviceId: "",
    displayName: "",
    email: null,
    emails: [],
    primary: null,
    handle: null,
    serverConnected: false,
    revoked: false,
    revokedBy: "",
    serverHost,
  };
}

export function initialSettings(): SettingsState {
  return {
    caps: { ...INITIAL_CAPS },
    downloadDir: "",
    keystoreBackend: "",
    visible: false,
    clipboardSync: false,
    clipboardFilesAutoSync: false,
    autoDeleteDays: 0,
    autoLockMinutes: 0,
    appPinSet: null,
    readReceipts: false,
    presenceOnline: true,
    biometric: "unavailable",
    storageUsedBytes: 0,
    runInBackground: true,
    blePlane: { started: false, advertising: null, scanning: null },
    blePermissionDenied: false,
    firewall: null,
  };
}

export interface Stores {
  devices: Store<DeviceRow[]>;
  transfers: Store<TransfersState>;
  clipboard: Store<ClipboardState>;
  friends: Store<FriendsState>;
  groups: Store<Group[]>;
  account: Store<AccountState>;
  settings: Store<SettingsState>;
  mailbox: Store<MailboxState>;
  enrollment: Store<EnrollmentState>;
}

export function createStores(guest: boolean, serverHost: string): Stores {
  return {
    devices: createStore<DeviceRow[]>([]),
    transfers: createStore<TransfersState>({ active: [], history: [], offers: [], missed: [], historyRead: false, pendingShare: [], followedBy: {} }),
    clipboard: createStore<ClipboardState>({ enabled: false, history: [], status: null, needsFilesConsent: false }),
    friends: createStore<FriendsState>({ friends: [], requests: [], devices: {}, lastReconcileAt: 0 }),
    groups: createStore<Group[]>([]),
    account: createStore<AccountState>(initialAccount(guest, serverHost)),
    settings: createStore<SettingsState>(initialSettings()),
    mailbox: createStore<MailboxState>({ inbox: [], inboxRead: false, shares: [] }),
    enrollment: createStore<EnrollmentState>({ phase: "idle", qr: "", code: "", sas: [], error: null, ble: false }),
  };
}
