// The friends list with its requests and this session's blocks, adding a
// friend by handle or QR, and one friend's screen with its privacy settings.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { DeviceRow, Friend } from "../backend/devices";
import { friendName, relativeTime } from "../backend/devices";
import { blockedThisSession, shortAccount } from "../backend/friends-actions";
import { textWithCode } from "../errors/classify";
import { confirmThen, notify, QrView, showToast } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerScreen } from "../ui/registry";
import { Avatar, Dot, Head, Section, toMs } from "./common";
import { sendTo } from "./home";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** A friend as the screens show it. */
export interface FriendView {
  account: string;
  name: string;
  handle: string;
  online: boolean;
  deviceCount: number;
  autoAccept: boolean;
}

export function friendView(f: Friend): FriendView {
  const handle = (f.handle ?? "").trim();
  return {
    account: f.account_id,
    name: friendName(f),
    handle: handle !== "" ? `@${handle}` : "",
    online: f.online === true,
    deviceCount: 0,
    autoAccept: f.auto_accept === true,
  };
}

interface RequestView {
  id: string;
  from: string;
  name: string;
  at: number;
}

function requestView(r: unknown): RequestView {
  const o = obj(r);
  const from = str(o.from_account);
  return { id: from, from, name: str(o.from_handle) || shortAccount(from), at: Number(o.created_at) || 0 };
}

/** The sync line of the friends screen from the last reconcile (seconds), or null. */
export function syncLine(lastReconcileAt: number, nowMs: number): string | null {
  if (!lastReconcileAt) return "Not synced yet — showing your last known list.";
  const secs = Math.max(0, nowMs / 1000 - lastReconcileAt);
  if (secs < 900) return null;
  const mins = Math.round(secs / 60);
  const age = mins < 60 ? `${mins} min` : `${Math.round(secs / 3600)} h`;
  return `Saved list — last synced ${age} ago.`;
}

function personRow(name: string): Pick<DeviceRow, "avatar" | "form" | "os" | "name" | "kind"> {
  return { name, kind: "friend", form: "generic", os: "unknown" };
}

function FriendsList() {
  const { boot, router } = usePage();
  const state = useStore(boot.stores.friends);
  const blocked = useStore(blockedThisSession);
  const [query, setQuery] = useState("");
  const [refreshing, setRefreshing] = useState(false);
  const a = boot.backend.actions;
  const friends = state.friends.map(friendView);
  const requests = state.requests.map(requestView);
  const q = query.trim().toLowerCase();
  const shown = q === "" ? friends : friends.filter((f) => f.name.toLowerCase().includes(q) || f.handle.toLowerCase().includes(q));
  const line = syncLine(state.lastReconcileAt, Date.now());
  const respond = async (r: RequestView, accept: boolean) => {
    try {
      await a.respondFriendRequest(r.from, accept);
    } catch (e) {
      await notify("Request failed", textWithCode(e));
    }
  };
  const refresh = async () => {
    if (refreshing) return;
    setRefreshing(true);
    try {
      await a.refreshFriends();
    } catch (e) {
      await notify("Refresh failed", textWithCode(e));
    } finally {
      setRefreshing(false);
    }
  };
  const unblock = async (b: { account: string; name: string }) => {
    try {
      await a.unblockUser(b.account);
    } catch (e) {
      await notify("Could not unblock", `${b.name}: ${textWithCode(e)}`);
    }
  };
  return (
    <div class="screen" data-screen="friends">
      <Head title="Friends" caption={`${friends.length} FRIENDS · ${requests.length} REQUESTS`} />
      {line ? (
        <p class="note" data-note="sync">
          {line}
        </p>
      ) : null}
      <input class="field" type="search" placeholder="Search friends…" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      {requests.length > 0 ? (
        <Section title="PENDING REQUESTS">
          <div class="list" data-list="requests">
            {requests.map((r) => (
              <div class="list-row" key={r.id} data-request={r.from}>
                <Avatar row={personRow(r.name)} />
                <span class="grow">
                  <span class="name">{r.name}</span>
                  <span class="sub">sent {relativeTime(r.at ? toMs(r.at) : 0, Date.now())}</span>
                </span>
                <button class="btn primary" data-action="accept" onClick={() => void respond(r, true)}>
                  Accept
                </button>
                <button class="btn ghost" data-action="decline" onClick={() => void respond(r, false)}>
                  Decline
                </button>
              </div>
            ))}
          </div>
        </Section>
      ) : null}
      <Section title="YOUR FRIENDS">
        <div class="list" data-list="friends">
          {shown.map((f) => (
            <button class="list-row" key={f.account} data-friend={f.account} onClick={() => router.push({ pathname: "/friends/detail", params: { account: f.account } })}>
              <Avatar row={personRow(f.name)} />
              <span class="grow">
                <span class="name">{f.name}</span>
                <span class="sub">
                  <Dot on={f.online} /> {f.online ? "Online" : "Offline"}
                </span>
              </span>
            </button>
          ))}
        </div>
      </Section>
      {blocked.length > 0 ? (
        <Section title="BLOCKED THIS SESSION">
          <p class="note">Only blocks made here since the app started can be listed. There is no way yet to see everyone you have ever blocked.</p>
          <div class="list" data-list="blocked">
            {blocked.map((b) => (
              <div class="list-row" key={b.account} data-blocked={b.account}>
                <span class="grow">
                  <span class="name">{b.name}</span>
                  <span class="sub">Blocked</span>
                </span>
                <button class="btn ghost" data-action="unblock" onClick={() => void unblock(b)}>
                  Unblock
                </button>
              </div>
            ))}
          </div>
        </Section>
      ) : null}
      <Section title="ACTIONS">
        <button class="list-row" data-action="refresh" disabled={refreshing} onClick={() => void refresh()}>
          <span class="name">{refreshing ? "Refreshing…" : "Refresh from server"}</span>
        </button>
        <button class="list-row" data-action="add" onClick={() => router.push("/friends/add")}>
          <span class="name">Add a friend</span>
        </button>
        <button class="list-row" data-action="scan" onClick={() => router.push("/friends/scan")}>
          <span class="name">Scan QR code</span>
        </button>
      </Section>
    </div>
  );
}

function AddFriend({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const [handle, setHandle] = useState(str(params.prefill));
  const [sending, setSending] = useState(false);
  const [qr, setQr] = useState(false);
  const own = (account.handle ?? "").replace(/^@/, "");
  const send = async () => {
    if (sending) return;
    setSending(true);
    try {
      await boot.backend.actions.addFriend(handle.trim());
      router.back();
    } catch (e) {
      await notify("Request failed", textWithCode(e));
    } finally {
      setSending(false);
    }
  };
  return (
    <div class="screen" data-screen="friend-add">
      <Head caption="FRIENDS" title="Add a friend" />
      <p class="lead">Send an invite by handle, scan their QR code, or share a one-time link. Friends are end-to-end encrypted contacts.</p>
      <Section title="BY HANDLE">
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (handle.trim().length > 1) void send();
          }}
        >
          <input class="field" placeholder="theirhandle" value={handle} onInput={(e) => setHandle((e.target as HTMLInputElement).value)} />
          <button class="btn primary" type="submit" data-action="send-request" disabled={handle.trim().length <= 1 || sending}>
            Send request
          </button>
        </form>
      </Section>
      <Section title="BY QR CODE">
        <button class="btn ghost" data-action="show-qr" onClick={() => setQr(true)}>
          Show my QR
        </button>
        <button class="btn ghost" data-action="scan" onClick={() => router.push("/friends/scan")}>
          Scan their QR
        </button>
      </Section>
      <p class="note">Your handle is {own !== "" ? `@${own}` : "not claimed yet"}. Share it with anyone you'd like to add.</p>
      <button
        class="btn ghost"
        data-action="copy-handle"
        disabled={own === ""}
        onClick={() => void boot.backend.actions.copyText(`@${own}`).then(() => showToast())}
      >
        Copy my handle
      </button>
      {qr ? (
        <QrView
          value={own !== "" ? `@${own}` : account.accountId}
          caption={
            own !== ""
              ? "Point their scanner at this. It is your public handle — nothing secret."
              : "This is your account id. Claim a handle in Profile to share something readable."
          }
          onClose={() => setQr(false)}
        />
      ) : null}
    </div>
  );
}

// This program never has a camera.
function ScanFriend() {
  const { router } = usePage();
  return (
    <div class="screen" data-screen="friend-scan">
      <Head caption="FRIENDS" title="Scan QR code" />
      <p class="note" data-note="no-camera">
        Camera access is off, so nothing can be scanned. Turn it on in system settings, or type their handle instead.
      </p>
      <button class="btn primary" data-action="type-handle" onClick={() => router.replace("/friends/add")}>
        Type a handle instead
      </button>
    </div>
  );
}

function visibilitySummary(selected: number, all: number, who: string): string {
  if (selected === 0)
    return `Nothing selected — ${who} sees none of your devices. You choose where the file lands when you accept. Select devices to let them pick a target directly.`;
  if (selected === all) return `All ${all} selected — ${who} sees every device on your account and can pick any one as the target. Unselect the devices they should not see.`;
  return `${selected} selected — ${who} sees only these devices and can pick one as the target. Unselect all to keep every device private.`;
}

function Privacy({ friend }: { friend: FriendView }) {
  const { boot } = usePage();
  const rows = useStore(boot.stores.devices);
  const a = boot.backend.actions;
  const own = rows.filter((r) => r.kind === "own" || r.isSelf);
  const shareable = own.filter((r) => r.deviceId !== "");
  const unshareable = own.length - shareable.length;
  const [chosen, setChosen] = useState<Set<string> | null>(null);
  const [failed, setFailed] = useState(false);
  const [save, setSave] = useState<"idle" | "saving" | "saved" | "failed">("idle");
  const [auto, setAuto] = useState(friend.autoAccept);
  const [autoFailed, setAutoFailed] = useState(false);
  const ids = useMemo(() => new Set(shareable.map((r) => r.deviceId)), [shareable.map((r) => r.deviceId).join(",")]);
  useEffect(() => {
    let live = true;
    a.getFriendDeviceAcl(friend.account).then(
      (list: string[]) => live && setChosen(new Set(list.filter((id) => ids.has(id)))),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [friend.account]);
  const toggle = (id: string) =>
    setChosen((c) => {
      const next = new Set(c ?? []);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const saveNow = async () => {
    if (!chosen || save === "saving") return;
    setSave("saving");
    try {
      await a.setFriendDeviceAcl(friend.account, shareable.filter((r) => chosen.has(r.deviceId)).map((r) => r.deviceId));
      setSave("saved");
    } catch {
      setSave("failed");
    }
  };
  const switchAuto = async (on: boolean) => {
    setAuto(on);
    setAutoFailed(false);
    try {
      await a.setFriendAutoAccept(friend.account, on);
    } catch {
      setAuto(!on);
      setAutoFailed(true);
    }
  };
  return (
    <div data-part="privacy">
      <Section title="DEVICES THEY CAN SEE">
        {failed ? (
          <p class="note error" data-note="acl">
            Could not load device visibility.
          </p>
        ) : own.length === 0 ? (
          <p class="note">No devices on your account yet.</p>
        ) : chosen === null ? (
          <p class="note">Loading what {friend.name} can see…</p>
        ) : (
          <>
            {shareable.map((r) => (
              <label class="switch-row" key={r.deviceId} data-device={r.deviceId}>
                <input type="checkbox" checked={chosen.has(r.deviceId)} onChange={() => toggle(r.deviceId)} />
                <span>
                  Show {r.name} to {friend.name}
                  {r.isSelf ? <span class="mark"> (this device)</span> : null}
                </span>
              </label>
            ))}
            <p class="note" data-note="summary">
              {visibilitySummary(chosen.size, shareable.length, friend.name)}
            </p>
            {unshareable > 0 ? (
              <p class="note">
                {unshareable === 1
                  ? "1 device of yours cannot be shared yet — it has not been seen on the network this launch."
                  : `${unshareable} devices of yours cannot be shared yet — they have not been seen on the network this launch.`}
              </p>
            ) : null}
            <button class="btn primary" data-action="save-visibility" disabled={save === "saving"} onClick={() => void saveNow()}>
              {save === "saving" ? "Saving…" : "Save visibility"}
            </button>
            {save === "saved" ? <p class="note" data-note="saved">Saved.</p> : null}
            {save === "failed" ? (
              <p class="note error" data-note="save-failed">
                Could not save device visibility.
              </p>
            ) : null}
          </>
        )}
      </Section>
      <label class="switch-row" data-switch="auto-accept">
        <input type="checkbox" checked={auto} onChange={(e) => void switchAuto((e.target as HTMLInputElement).checked)} />
        <span class="grow">
          <span class="name">Auto-accept their transfers</span>
          <span class="sub">Skip the consent prompt for {friend.name}'s sends.</span>
        </span>
      </label>
      {autoFailed ? (
        <p class="note error" data-note="auto-failed">
          Could not change auto-accept.
        </p>
      ) : null}
    </div>
  );
}

function FriendScreen({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const state = useStore(boot.stores.friends);
  const { history } = useStore(boot.stores.transfers);
  const [privacy, setPrivacy] = useState(false);
  const [picking, setPicking] = useState(false);
  const loading = useRef<Promise<unknown> | null>(null);
  const a = boot.backend.actions;
  const account = str(params.account);
  const found = state.friends.find((f) => f.account_id === account);
  useEffect(() => {
    if (!found) return;
    loading.current = a.loadFriendDevices(account).catch(() => []);
  }, [account, !!found]);
  if (!found) {
    return (
      <div class="screen" data-screen="friend">
        <Head title="NO SUCH FRIEND" />
      </div>
    );
  }
  const friend = friendView(found);
  const devices = (Array.isArray(state.devices[account]) ? state.devices[account] : []) as { deviceId: string; name: string; form: string }[];
  const deviceRow = (d: { deviceId: string; name: string; form: string }): DeviceRow => ({
    key: `friend-device:${account}:${d.deviceId}`,
    kind: "friend-device",
    account,
    deviceId: d.deviceId,
    name: `${friend.name} · ${d.name}`,
    mine: false,
    isSelf: false,
    online: friend.online,
    status: friend.online ? "Reachable" : "Offline",
    os: "unknown",
    form: (d.form as DeviceRow["form"]) || "generic",
    lastActiveAt: 0,
    linkFailed: false,
  });
  const friendRow: DeviceRow = {
    key: account,
    kind: "friend",
    account,
    deviceId: "",
    name: friend.name,
    mine: false,
    isSelf: false,
    online: friend.online,
    status: friend.online ? "Online" : "Offline",
    os: "unknown",
    form: "generic",
    lastActiveAt: 0,
    linkFailed: false,
  };
  const startSend = async () => {
    if (loading.current) await loading.current;
    const list = (boot.stores.friends.get().devices[account] ?? []) as { deviceId: string; name: string; form: string }[];
    if (list.length === 1) sendTo(router, deviceRow(list[0]));
    else if (list.length > 1) setPicking(true);
    else sendTo(router, friendRow);
  };
  const recent = history.filter((h) => h.peerAccount === account);
  const remove = () =>
    confirmThen("Remove", `Remove ${friend.name} from your friends?`, "Remove", async () => {
      try {
        await a.removeFriend(account);
        router.back();
      } catch (e) {
        await notify("Remove failed", textWithCode(e));
      }
    });
  const block = () =>
    confirmThen(
      "Block",
      `${friend.name} will be unfriended and cannot contact you again. Undo is in Settings · Friends, and only until the app restarts.`,
      "Block",
      async () => {
        try {
          await a.blockFriend(account, friend.name);
          router.back();
        } catch (e) {
          await notify("Block failed", textWithCode(e));
        }
      },
    );
  return (
    <div class="screen" data-screen="friend">
      <Head title={friend.name} caption={friend.handle || undefined} />
      <div class="row">
        <Avatar row={personRow(friend.name)} size={56} />
        <span class="sub" data-status>
          <Dot on={friend.online} /> {friend.online ? `Online · ${devices.length} device${devices.length === 1 ? "" : "s"}` : "Offline"}
        </span>
      </div>
      <button class="btn primary" data-action="send" onClick={() => void startSend()}>
        Send a transfer
      </button>
      {picking ? (
        <Section title="THEIR DEVICES">
          <p class="note">Pick which device to send to — we never choose one for you.</p>
          {devices.map((d) => (
            <button class="list-row" key={d.deviceId} data-device={d.deviceId} onClick={() => sendTo(router, deviceRow(d))}>
              <span class="name">Send to {d.name}</span>
            </button>
          ))}
        </Section>
      ) : null}
      <button class="btn ghost" data-action="privacy" onClick={() => setPrivacy(!privacy)}>
        {privacy ? "Hide privacy settings" : "Privacy settings"}
      </button>
      {privacy ? <Privacy friend={friend} /> : null}
      <Section title="RECENT">
        <div class="list" data-list="recent">
          {recent.map((h) => (
            <div class="list-row" key={h.key}>
              <span class="grow">
                <span class="name">
                  {h.direction === "sent" ? "Sent · " : "Received · "}
                  {h.summary}
                </span>
                <span class="sub">{relativeTime(toMs(h.at), Date.now())}</span>
              </span>
            </div>
          ))}
        </div>
      </Section>
      <Section title="ACTIONS">
        <button class="list-row" data-action="remove" onClick={() => void remove()}>
          <span class="name">Remove friend</span>
        </button>
        <button class="list-row" data-action="block" onClick={() => void block()}>
          <span class="name">Block</span>
        </button>
      </Section>
    </div>
  );
}

registerScreen("/settings/friends", FriendsList);
registerScreen("/friends/add", AddFriend);
registerScreen("/friends/scan", ScanFriend);
registerScreen("/friends/detail", FriendScreen);
