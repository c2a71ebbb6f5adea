// The actions of the friends, groups and mailbox screens. Requests that
// reach the account server ensure its address first; every change is
// followed by the refresh of the store it touched.
import type { OpenDialogOptions } from "../bridge/native";
import type { FriendsActions, GroupSendOutcome } from "./actions";
import type { PageEnv } from "./env";
import type { InboxRow, Stores } from "./state";
import { NO_FILES_SELECTED, NONE_READABLE } from "./nearby-actions";
import { createStore } from "./store";
import { formatSize } from "./transfers";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

/** The blocks made in this page's life: the only ones the page can list. */
export const blockedThisSession = createStore<{ account: string; name: string }[]>([]);

/** The short form of an account id. */
export const shortAccount = (account: string) => `${account.slice(0, 8)}…`;

/** One row per item of every batch, in listing order. */
export function inboxRows(batches: readonly unknown[]): InboxRow[] {
  const out: InboxRow[] = [];
  for (const b of batches) {
    const batch = obj(b);
    const groupId = typeof batch.group_id === "string" ? batch.group_id : null;
    for (const i of Array.isArray(batch.items) ? batch.items : []) {
      const item = obj(i);
      const size = Number(item.size) || 0;
      const from = str(item.from_account);
      out.push({ id: str(item.item_id), fileCount: 1, fromAccount: from, from, summary: formatSize(size), expiresAt: Number(item.expires_at) || 0, sizeBytes: size, groupId });
    }
  }
  return out;
}

export interface FriendsContext {
  stores: Stores;
  env: PageEnv;
  call(cmd: string, args?: Obj): Promise<unknown>;
  serverCall(cmd: string, args?: Obj): Promise<unknown>;
  ensureServerUrl(): Promise<void>;
  openDialog(opts: OpenDialogOptions): Promise<string[] | null>;
  /** An offer about to be accepted: the session carrying its files will be
   * followed from it. The answer undoes that when the accept fails. */
  offerAccepting(offer: { id: string; files: { name: string; size: number }[] }): () => void;
  /** Keeps what the user typed to add a friend as their name here. */
  rememberFriendName(account: string, typed: string): void;
  refresh: {
    friends(): Promise<void>;
    /** list_friends from the server, shared while one runs; its failure thrown. */
    listFriends(): Promise<void>;
    friendRequests(): Promise<void>;
    groups(): Promise<void>;
    serverGroups(): Promise<void>;
    mailbox(): Promise<void>;
    roster(): Promise<void>;
  };
}

export function friendsActions(ctx: FriendsContext): FriendsActions {
  const { call, serverCall } = ctx;

  async function readMetas(paths: readonly string[]) {
    const out: { meta: Obj; path: string }[] = [];
    for (const path of paths) {
      try {
        const m = obj(await call("read_file_meta", { localPath: path, blockSize: 0 }));
        out.push({ meta: { ...m, fileId: str(m.fileId) || str(m.id) }, path });
      } catch (e) {
        ctx.env.console.error("[newui-backend] read_file_meta failed, skipping", path, e);
      }
    }
    return out;
  }

  return {
    addFriend: async (handleOrUsername: string) => {
      await ctx.ensureServerUrl();
      const to = await serverCall("send_friend_request", { handleOrUsername });
      if (typeof to === "string") ctx.rememberFriendName(to, handleOrUsername);
      await ctx.refresh.friends();
    },
    respondFriendRequest: async (account: string, accept: boolean) => {
      await ctx.ensureServerUrl();
      await serverCall("respond_friend_request", { accountId: account, accept });
      await Promise.all([ctx.refresh.friends(), ctx.refresh.friendRequests()]);
    },
    removeFriend: async (account: string) => {
      await serverCall("unfriend", { accountId: account });
      await ctx.refresh.friends();
    },
    blockFriend: async (account: string, name?: string) => {
      await serverCall("block_user", { accountId: account });
      blockedThisSession.update((l) => (l.some((b) => b.account === account) ? l : [...l, { account, name: name ?? shortAccount(account) }]));
      await Promise.all([ctx.refresh.friends(), ctx.refresh.friendRequests()]);
    },
    unblockUser: async (account: string) => {
      await serverCall("unblock_user", { accountId: account });
      blockedThisSession.update((l) => l.filter((b) => b.account !== account));
      await ctx.refresh.friends();
    },
    refreshFriends: async () => {
      await ctx.refresh.listFriends();
    },
    getFriendDeviceAcl: async (account: string): Promise<string[]> => {
      const r = await serverCall("get_friend_device_acl", { accountId: account });
      return (Array.isArray(r) ? r : []).filter((x): x is string => typeof x === "string");
    },
    setFriendDeviceAcl: async (account: string, deviceIds: string[]) => {
      await serverCall("set_friend_device_acl", { accountId: account, deviceIds });
    },
    setFriendAutoAccept: async (account: string, on: boolean) => {
      await serverCall("set_friend_auto_accept", { accountId: account, autoAccept: on });
    },
    refreshGroups: async () => {
      await ctx.ensureServerUrl();
      const r = await serverCall("refresh_groups");
      await ctx.refresh.groups();
      return r;
    },
    createGroup: async (name: string, members: string[]): Promise<string> => {
      await ctx.ensureServerUrl();
      const id = str(await serverCall("create_group", { name, memberAccountIds: members }));
      await ctx.refresh.groups();
      return id;
    },
    updateGroup: async (groupId: string, name: string, members: string[]) => {
      await ctx.ensureServerUrl();
      await serverCall("update_group", { groupId, name, memberAccountIds: members });
      await ctx.refresh.groups();
    },
    deleteGroup: async (groupId: string) => {
      await ctx.ensureServerUrl();
      await serverCall("delete_group", { groupId });
      await ctx.refresh.groups();
    },
    leaveGroup: async (groupId: string) => {
      await ctx.ensureServerUrl();
      await serverCall("leave_group", { groupId });
      await ctx.refresh.groups();
    },
    // A friend's offer answered here; its row goes whichever way it went.
    respondToOffer: async (offerId: string, accept: boolean) => {
      await ctx.ensureServerUrl();
      // Noted before answering: the sender may start while the answer is still on its way here.
      const offer = ctx.stores.transfers.get().offers.find((o) => o.id === offerId);
      const undo = accept && offer ? ctx.offerAccepting(offer) : () => {};
      try {
        await serverCall("respond_transfer_offer", { offerId, accept });
      } catch (e) {
        undo();
        throw e;
      }
      ctx.stores.transfers.update((t) => ({ ...t, offers: t.offers.filter((o) => o.id !== offerId) }));
    },
    /** The saved path of the fetched item, or "" when the answer names none. */
    fetchMailboxItem: async (itemId: string): Promise<string> => {
      await ctx.ensureServerUrl();
      const r = obj(await serverCall("fetch_mailbox_item", { itemId }));
      await Promise.all([ctx.refresh.mailbox(), ctx.refresh.roster()]);
      return str(r.saved_path);
    },
    declineMailboxBatch: async (itemIds: string[]) => {
      await ctx.ensureServerUrl();
      await serverCall("decline_mailbox_batch", { itemIds });
      await ctx.refresh.mailbox();
    },
    sendViaMailbox: async (account: string, paths?: string[]) => {
      let chosen = paths ?? [];
      if (chosen.length === 0) {
        chosen = (await ctx.openDialog({ multiple: true, directory: false } as OpenDialogOptions)) ?? [];
        if (chosen.length === 0) throw new Error(NO_FILES_SELECTED);
      }
      const metas = await readMetas(chosen);
      if (metas.length === 0) throw new Error(NONE_READABLE);
      await ctx.ensureServerUrl();
      await serverCall("send_to_friend_via_mailbox", {
        accountId: account,
        files: metas.map((m) => m.meta),
        paths: metas.map((m) => ({ fileId: str(m.meta.fileId), path: m.path })),
        targetDeviceId: null,
      });
    },
    /** One parked item per file, in order, each sealed for that own device. */
    sendToDeviceViaMailbox: async (deviceId: string, paths: string[]) => {
      await ctx.ensureServerUrl();
      for (const filePath of paths) await serverCall("send_via_mailbox", { recipientDeviceId: deviceId, filePath });
    },
    sendToGroup: async (groupId: string, paths: string[]): Promise<GroupSendOutcome[]> => {
      const metas = await readMetas(paths);
      if (metas.length === 0) return [];
      const files = metas.map((m) => m.meta);
      const pathList = metas.map((m) => ({ fileId: str(m.meta.fileId), path: m.path }));
      const r = obj(await call("send_to_group", { groupId, files, paths: pathList }));
      return (Array.isArray(r.outcomes) ? r.outcomes : []).map((o) => {
        const x = obj(o);
        return { account: str(x.account_id), lane: str(x.lane) as GroupSendOutcome["lane"], detail: str(x.detail) };
      });
    },
  };
}
