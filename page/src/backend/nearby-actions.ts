// The actions of the nearby road: pairing, sending, transfer controls,
// receiving and quick share. The bootstrap composes them into its facade.
import type { OpenDialogOptions } from "../bridge/native";
import { DEFAULT_SERVER_URL } from "./config";
import { codeOf } from "../errors/classify";
import { type DeviceRow, friendName } from "./devices";
import type { FriendDevice, NearbyActions, SendTarget } from "./actions";
import type { PageEnv } from "./env";
import type { Stores } from "./state";
import type { NewTransfer } from "./transfers";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

export const NO_DEVICE_ID = "That device has no DeviceID on this machine yet.";
export const NO_FILES_SELECTED = "No files selected.";
export const NONE_READABLE = "Couldn't read the selected files.";
export const PICK_DEVICE = "Pick which of their devices to send to.";
/** The server's uniform miss on the friend graph. */
const FRIEND_NOT_FOUND = "E-5C09";

export function notFriendsAnyMore(name: string): string {
  return `This cannot reach ${name}: you are not friends on the server any more. Ask them to add you again.`;
}

/** A friend who shows no device and is not online to accept at their account: what to ask of them, and the mailbox. */
export function noSharedDevice(name: string): string {
  return `${name} is not online to accept it, and shows you none of their devices. Ask them to open Pellun and send again, or leave it in their mailbox now.`;
}

/** A friend send that needs the user first: pick a device, or use the mailbox. */
export class SendBlockError extends Error {
  constructor(
    message: string,
    readonly reason: "pick-device" | "no-devices",
    readonly account: string,
  ) {
    super(message);
  }
}

/** The target of a device row, or the reason there is none. */
export function targetOf(row: DeviceRow): SendTarget | { error: string } {
  if (row.kind === "friend") return { kind: "friend", account: row.account ?? row.key };
  if (!row.deviceId) return { error: `${row.name} is not reachable right now.` };
  if (row.kind === "friend-device" && row.account) return { kind: "friend-device", account: row.account, deviceId: row.deviceId };
  return row.kind === "nearby" ? { kind: "nearby", deviceId: row.deviceId } : { kind: "device", deviceId: row.deviceId };
}

/** The share URL of a share id, from the signalling address. */
export function shareUrl(shareId: string, signalUrl: string = DEFAULT_SERVER_URL): string {
  try {
    const u = new URL(signalUrl);
    const scheme = u.protocol === "ws:" ? "http:" : "https:";
    return `${scheme}//${u.host}/s/${encodeURIComponent(shareId)}`;
  } catch {
    return `https://invalid/s/${encodeURIComponent(shareId)}`;
  }
}

export interface NearbyContext {
  stores: Stores;
  env: PageEnv;
  call(cmd: string, args?: Obj): Promise<unknown>;
  serverCall(cmd: string, args?: Obj): Promise<unknown>;
  ensureServerUrl(): Promise<void>;
  openDialog(opts: OpenDialogOptions): Promise<string[] | null>;
  addTransfer(t: NewTransfer): void;
  failTransfer(id: string, text: string): void;
  /** The row leaves the active list; later events for its id change nothing. */
  forgetTransfer(id: string): void;
  errorText(e: unknown): string;
  refresh: {
    roster(): Promise<void>;
    serverRoster(): Promise<void>;
    unified(): Promise<void>;
    account(): Promise<void>;
    history(): Promise<void>;
    mailbox(): Promise<void>;
  };
}

interface FileMeta extends Obj {
  fileId: string;
  name: string;
  size: number;
}

/** The device id of a key or id, by the device rows first. */
export function deviceIdIn(rows: readonly DeviceRow[], keyOrId: string): string {
  if (rows.some((r) => r.deviceId === keyOrId && r.deviceId !== "")) return keyOrId;
  const byKey = rows.find((r) => r.key === keyOrId && r.deviceId !== "");
  if (byKey) return byKey.deviceId;
  if (/^[0-9a-fA-F]{64}$/.test(keyOrId)) return keyOrId;
  throw new Error(NO_DEVICE_ID);
}

/** Shows or hides this device nearby, and keeps the choice for the next start. */
export async function setNearbyVisible(ctx: Pick<NearbyContext, "call" | "env" | "stores">, visible: boolean): Promise<void> {
  await ctx.call("set_nearby_visible", { visible, timeoutSecs: 0 });
  if (visible) ctx.env.storage.setItem("pn.nearbyVisible", "1");
  else ctx.env.storage.removeItem("pn.nearbyVisible");
  ctx.stores.settings.update((s) => ({ ...s, visible }));
}

export function nearbyActions(ctx: NearbyContext): NearbyActions {
  const { call, serverCall, stores, env } = ctx;

  const deviceIdOf = (keyOrId: string) => deviceIdIn(stores.devices.get(), keyOrId);

  async function pickPaths(): Promise<string[] | null> {
    const paths = await ctx.openDialog({ directory: false, multiple: true } as OpenDialogOptions);
    return paths && paths.length > 0 ? paths : null;
  }

  async function readMetas(paths: readonly string[], kind?: string): Promise<{ meta: FileMeta; path: string }[]> {
    const out: { meta: FileMeta; path: string }[] = [];
    for (const path of paths) {
      try {
        const m = obj(await call("read_file_meta", { localPath: path, blockSize: 0 }));
        const meta = { ...m, fileId: str(m.fileId) || str(m.id), name: str(m.name), size: Number(m.size) || 0 } as FileMeta;
        if (kind) meta.kind = kind;
        out.push({ meta, path });
      } catch (e) {
        env.console.error("[newui-backend] read_file_meta failed, skipping", path, e);
      }
    }
    return out;
  }

  async function metasForSend(paths: readonly string[] | undefined, kind?: string) {
    let chosen = paths && paths.length > 0 ? [...paths] : null;
    if (!chosen) chosen = await pickPaths();
    if (!chosen) throw new Error(NO_FILES_SELECTED);
    const metas = await readMetas(chosen, kind);
    if (metas.length === 0) throw new Error(NONE_READABLE);
    return metas;
  }

  const itemsOf = (metas: { meta: FileMeta }[]) => metas.map(({ meta }) => ({ key: meta.fileId, name: meta.name, size: meta.size }));
  const idOf = (v: unknown, field: string) => (typeof v === "string" ? v : str(obj(v)[field]));

  async function friendDevices(account: string): Promise<FriendDevice[]> {
    await ctx.ensureServerUrl();
    const list = await serverCall("list_friend_devices", { accountId: account });
    const rows = (Array.isArray(list) ? list : []).map((d) => {
      const o = obj(d);
      const id = str(o.device_id);
      return { deviceId: id, name: str(o.device_name) || `${id.slice(0, 8)}…`, form: str(o.form) || str(o.device_type) };
    });
    stores.friends.update((f) => ({ ...f, devices: { ...f.devices, [account]: rows } }));
    return rows;
  }

  async function sendFiles(target: SendTarget, paths?: string[], kind?: string): Promise<string> {
    const metas = await metasForSend(paths, kind);
    const files = metas.map((m) => m.meta);
    const pathList = metas.map((m) => ({ fileId: m.meta.fileId, path: m.path }));
    if (target.kind === "friend" || target.kind === "friend-device") {
      try {
        return await sendToFriend(target, metas, files, pathList);
      } catch (e) {
        // The server no longer has them as friends (they removed or blocked
        // this account; it will not say which): not a name typed wrong.
        if (codeOf(e) !== FRIEND_NOT_FOUND) throw e;
        const friend = stores.friends.get().friends.find((f) => f.account_id === target.account);
        throw new Error(notFriendsAnyMore(friendName(friend ?? { account_id: target.account })));
      }
    }
    return sendToDevice(target, metas, files, pathList);
  }

  async function sendToFriend(
    target: Extract<SendTarget, { kind: "friend" | "friend-device" }>,
    metas: { meta: FileMeta; path: string }[],
    files: FileMeta[],
    pathList: { fileId: string; path: string }[],
  ): Promise<string> {
    let deviceId: string | null = target.kind === "friend-device" ? target.deviceId : null;
    if (target.kind === "friend") {
      const devices = await friendDevices(target.account);
      if (devices.length > 1) throw new SendBlockError(PICK_DEVICE, "pick-device", target.account);
      deviceId = devices.length === 1 ? devices[0].deviceId : null;
    }
    if (deviceId === null) {
      try {
        await serverCall("send_to_friend", { accountId: target.account, files, paths: pathList });
      } catch (e) {
        env.console.error("[newui-backend] account-addressed friend send refused:", e);
        const friend = stores.friends.get().friends.find((f) => f.account_id === target.account);
        throw new SendBlockError(noSharedDevice(friendName(friend ?? { account_id: target.account })), "no-devices", target.account);
      }
      return "";
    }
    const offer = idOf(
      await serverCall("create_transfer_offer_to_device", { toAccount: target.account, files, paths: pathList, targetDeviceId: deviceId }),
      "offer_id",
    );
    const friend = stores.friends.get().friends.find((f) => f.account_id === target.account);
    ctx.addTransfer({
      id: offer,
      direction: "sent",
      peer: friendName(friend ?? { account_id: target.account }),
      peerDeviceId: deviceId,
      state: "pending",
      items: itemsOf(metas),
      cancellable: false,
      pausable: false,
    });
    return offer;
  }

  async function sendToDevice(
    target: Extract<SendTarget, { kind: "device" | "nearby" }>,
    metas: { meta: FileMeta; path: string }[],
    files: FileMeta[],
    pathList: { fileId: string; path: string }[],
  ): Promise<string> {
    const own = stores.devices.get().find((r) => r.mine && r.deviceId === target.deviceId);
    const row = stores.devices.get().find((r) => r.deviceId === target.deviceId);
    const name = own?.name ?? (target.kind === "nearby" ? row?.name : undefined) ?? "device";
    const session = idOf(
      target.kind === "device"
        ? await call("create_send_session", { receiverDeviceId: target.deviceId, files })
        : await call("create_nearby_send_session", { nearbyDeviceId: target.deviceId, files }),
      "sessionId",
    );
    await call("set_send_file_paths", { sessionId: session, paths: pathList });
    ctx.addTransfer({
      id: session,
      direction: "sent",
      peer: name,
      peerDeviceId: target.deviceId,
      state: "running",
      items: itemsOf(metas),
      cancellable: true,
      pausable: true,
    });
    call("start_transfer", { sessionId: session }).catch((e) => ctx.failTransfer(session, ctx.errorText(e)));
    return session;
  }

  return {
    deviceIdOf: async (keyOrId: string) => deviceIdOf(keyOrId),
    pickFiles: async () => {
      const paths = await pickPaths();
      if (!paths) return [];
      return (await readMetas(paths)).map(({ meta, path }) => ({ path, name: meta.name, size: meta.size }));
    },
    sendFiles,
    sendText: async (target: SendTarget, text: string) => {
      const path = str(await call("stage_text", { text }));
      return sendFiles(target, [path], "text");
    },
    loadFriendDevices: friendDevices,
    localPathOffers: async (deviceId: string) => call("local_path_offers", { deviceId }),
    clearPendingShare: async () => {
      stores.transfers.update((t) => ({ ...t, pendingShare: [] }));
    },

    // Devices and pairing.
    renameDevice: async (keyOrId: string, name: string) => {
      const deviceId = deviceIdOf(keyOrId);
      if (deviceId === stores.account.get().deviceId) env.storage.setItem("pn.nameUserSet", "1");
      await call("set_device_display_name", { deviceId, name });
      await Promise.all([ctx.refresh.roster(), ctx.refresh.account()]);
    },
    revokeDevice: async (keyOrId: string) => {
      const deviceId = deviceIdOf(keyOrId);
      await ctx.ensureServerUrl();
      await serverCall("revoke_device_on_server", { deviceId });
      await call("remove_device", { deviceId });
      await ctx.refresh.account();
      try {
        await call("stop_discovery");
        await call("start_discovery");
      } catch (e) {
        env.console.error("[Pellun] revokeDevice: restart discovery failed", e);
      }
      await Promise.all([ctx.refresh.roster(), ctx.refresh.serverRoster(), ctx.refresh.unified()]);
    },
    unpairDevice: async (deviceId: string) => {
      await call("unpair_device", { deviceId });
      await Promise.all([ctx.refresh.unified(), ctx.refresh.roster()]);
    },
    retryConnect: async (key: string) => {
      await call("retry_connect", { deviceKey: key });
    },
    startNearbyDiscovery: async () => {
      await call("start_nearby_discovery");
    },
    stopNearbyDiscovery: async () => {
      await call("stop_nearby_discovery");
    },
    getPairingQr: async () => call("get_pairing_qr"),
    beginPairing: async (deviceId: string) => idOf(await call("begin_pairing", { deviceId }), "pairingId"),
    beginPairingFromQr: async (text: string) => idOf(await call("begin_pairing_from_qr", { qrPayload: text }), "pairingId"),
    confirmPairingSas: async (pairingId: string, sas: string[]) => {
      await call("confirm_pairing_sas", { pairingId, expectedSas: sas });
    },
    cancelPairing: async (pairingId: string) => {
      await call("cancel_pairing", { pairingId });
    },

    // Transfer controls.
    pauseTransfer: async (sessionId: string) => {
      await call("pause_transfer", { sessionId });
    },
    resumeTransfer: async (sessionId: string) => {
      await call("resume_transfer", { sessionId });
    },
    cancelTransfer: async (sessionId: string) => {
      await call("cancel_transfer", { sessionId });
    },
    cancelTransferOffer: async (offerId: string) => {
      await call("cancel_transfer_offer", { offerId });
    },
    retryOfferSend: async (offerId: string) => {
      await ctx.ensureServerUrl();
      await serverCall("retry_offer_send", { offerId });
    },
    // The offer's files sealed into the recipient's mailbox; the offer itself
    // is then withdrawn, so the recipient is not asked for the same files
    // twice once it comes back.
    sendOfferFilesViaMailbox: async (offerId: string) => {
      await ctx.ensureServerUrl();
      await serverCall("send_offer_files_via_mailbox", { offerId });
      // Its row goes: the files are in the mailbox now, whatever the withdrawn offer reports.
      ctx.forgetTransfer(offerId);
      await call("cancel_transfer_offer", { offerId }).catch((e) => env.console.error("[newui-backend] withdrawing the mailed offer failed:", e));
      await ctx.refresh.mailbox();
    },
    getCommittedOffset: async (sessionId: string, fileId: string) =>
      Number(obj(await call("get_committed_offset", { sessionId, fileId })).committed_offset) || 0,

    // Receiving.
    acceptNearbyIncoming: async (sessionId: string) => {
      await call("accept_nearby_incoming", { sessionId });
    },
    rejectNearbyIncoming: async (sessionId: string) => {
      await call("reject_incoming", { sessionId });
    },
    notify: async (post: { kind: string; tag: string; title: string; body: string }) => {
      await call("os_notify", { ...post });
    },
    markTransferSeen: async (id: string) => {
      await call("mark_transfer_seen", { transferId: id });
    },
    deleteTransferRecord: async (id: string) => {
      await call("transfer_history_delete", { id });
      await ctx.refresh.history();
    },

    // Quick share and share links.
    quickShareShow: async () => call("quick_share_show"),
    quickShareCancel: async () => {
      await call("quick_share_cancel");
    },
    quickShareBeginFromCode: async (code: string) => idOf(await call("quick_share_begin_from_code", { code }), "peerDeviceId"),
    quickShareConfirmSas: async (sas: string[]) => {
      await call("quick_share_confirm_sas", { expectedSas: sas });
    },
    endQuickShare: async () => {
      await call("end_quick_share");
    },
    createShareLink: async (paths?: string[]) => {
      const chosen = paths && paths.length > 0 ? paths : await pickPaths();
      if (!chosen) throw new Error(NO_FILES_SELECTED);
      await ctx.ensureServerUrl();
      const r = obj(await serverCall("share_create", { paths: chosen }));
      const link = str(r.link);
      const password = str(r.password);
      await call("clipboard_copy_text", { text: `${link}\nPassword: ${password}` }).catch(() => {});
      await ctx.refresh.mailbox();
      return { shareId: str(r.share_id), link, password, names: chosen.map((p) => p.split("/").pop() ?? p) };
    },
    shareLinkUrl: async (id: string) => shareUrl(id),
    openExternal: async (url: string) => {
      await call("open_external", { url });
    },
  };
}
