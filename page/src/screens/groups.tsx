// The groups tab, one group's screen with its send and what waits in its
// room, and the group editor.
import { useEffect, useState } from "preact/hooks";
import type { GroupSendOutcome } from "../backend/actions";
import type { InboxRow } from "../backend/state";
import type { Group } from "../backend/state";
import type { OfferRow } from "../backend/transfers";
import { textWithCode } from "../errors/classify";
import { confirmThen, notify } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerScreen } from "../ui/registry";
import { expiryText, Head, memberName, Section, toMs } from "./common";
import { roomOf, WaitingList } from "./activity";
import { friendView } from "./friends";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const counted = (n: number, word: string, upper = false) => {
  const w = `${word}${n === 1 ? "" : "s"}`;
  return `${n} ${upper ? w.toUpperCase() : w}`;
};

/** The outcome line of a group send. */
export function groupSendSummary(outcomes: readonly GroupSendOutcome[]): string {
  if (outcomes.length === 0) return "Nobody else is in this group yet.";
  const n = (lane: GroupSendOutcome["lane"]) => outcomes.filter((o) => o.lane === lane).length;
  const parts: string[] = [];
  if (n("live") > 0) parts.push(`${n("live")} sending now`);
  if (n("mailbox") > 0) parts.push(`${n("mailbox")} waiting for them to come back`);
  if (n("skipped") > 0) parts.push(`${n("skipped")} skipped — not your friend`);
  if (n("failed") > 0) parts.push(`${n("failed")} failed`);
  return parts.join(" · ");
}


function useRoomWaiting(groupId: string): { inbox: InboxRow[]; offers: OfferRow[] } {
  const { boot } = usePage();
  const mailbox = useStore(boot.stores.mailbox);
  const { offers } = useStore(boot.stores.transfers);
  const groups = useStore(boot.stores.groups);
  const inbox = (mailbox.inbox as InboxRow[]).filter((r) => r.groupId === groupId);
  return { inbox, offers: offers.filter((o) => roomOf(o, groups) === groupId) };
}

function GroupRow({ group }: { group: Group }) {
  const { boot, router } = usePage();
  const account = useStore(boot.stores.account);
  const { inbox, offers } = useRoomWaiting(group.groupId);
  const waiting = inbox.length + offers.length;
  const tail = waiting > 0 ? ` · ${waiting} waiting for you` : group.owner !== "" && group.owner === account.accountId ? " · you own this" : "";
  return (
    <button class="list-row" data-group={group.groupId} onClick={() => router.push({ pathname: "/groups/detail", params: { id: group.groupId } })}>
      <span class="grow">
        <span class="name">{group.name}</span>
        <span class="sub">
          {counted(group.members.length, "member")}
          {tail}
        </span>
      </span>
    </button>
  );
}

function GroupsTab() {
  const { boot, router } = usePage();
  const groups = useStore(boot.stores.groups);
  const [stale, setStale] = useState<string | null>(null);
  useEffect(() => {
    boot.backend.actions.refreshGroups().then(
      () => setStale(null),
      (e: unknown) => setStale(`Showing what we had. ${textWithCode(e)}`),
    );
  }, []);
  return (
    <div class="screen" data-screen="groups">
      <Head title="Groups" caption={groups.length === 0 ? "SHARED ROOMS YOU ARE IN" : counted(groups.length, "group", true)} />
      {stale ? (
        <p class="note" data-note="stale">
          {stale}
        </p>
      ) : null}
      <button class="btn primary" data-action="new-group" onClick={() => router.push("/groups/edit")}>
        New group
      </button>
      {groups.length === 0 ? (
        <div class="empty" data-empty="groups">
          <div class="name">No groups yet</div>
          <p class="note">
            A group is a room you share with friends. Send a file to it once and every member gets it — online now, or waiting for them when they are back.
          </p>
        </div>
      ) : (
        <div class="list" data-list="groups">
          {groups.map((g) => (
            <GroupRow key={g.groupId} group={g} />
          ))}
        </div>
      )}
    </div>
  );
}

function GroupScreen({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const groups = useStore(boot.stores.groups);
  const account = useStore(boot.stores.account);
  const friends = useStore(boot.stores.friends);
  const id = str(params.id);
  const { inbox } = useRoomWaiting(id);
  const [summary, setSummary] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const a = boot.backend.actions;
  const group = groups.find((g) => g.groupId === id);
  if (!group) {
    return (
      <div class="screen" data-screen="group">
        <Head title="Group not available" />
        <p class="note">It was deleted, or you are no longer a member. Anything you already received is still in Activity.</p>
      </div>
    );
  }
  const owner = group.owner !== "" && group.owner === account.accountId;
  const handles = new Map(friends.friends.map((f) => [f.account_id, friendView(f).handle] as const).filter(([, h]) => h !== ""));
  const send = async () => {
    if (sending) return;
    const picked = (await a.pickFiles()) as { path: string }[];
    if (!picked || picked.length === 0) return;
    setSending(true);
    try {
      setSummary(groupSendSummary(await a.sendToGroup(group.groupId, picked.map((p) => p.path))));
    } catch (e) {
      await notify("Send failed", textWithCode(e));
    } finally {
      setSending(false);
    }
  };
  const after = async (title: string, action: () => Promise<unknown>) => {
    try {
      await action();
      router.back();
    } catch (e) {
      await notify(title, textWithCode(e));
    }
  };
  const leaveOwned = () =>
    confirmThen(
      "Leave this group?",
      `${group.name}. You own this group, so leaving DISSOLVES it for everyone. Files already received stay on each person's device — nothing sent is lost.`,
      "Leave and dissolve",
      () => after("Leave failed", () => a.leaveGroup(group.groupId)),
    );
  const remove = () =>
    confirmThen(
      "Delete this group?",
      `${group.name}. It is removed for EVERY member, not just you. Files already received stay on each person's device.`,
      "Delete",
      () => after("Delete failed", () => a.deleteGroup(group.groupId)),
    );
  const leave = () =>
    confirmThen(
      "Leave this group?",
      `${group.name}. You will stop seeing what is sent here. Files you already received stay on this device.`,
      "Leave",
      () => after("Leave failed", () => a.leaveGroup(group.groupId)),
    );
  return (
    <div class="screen" data-screen="group">
      <Head title={group.name} caption={`${counted(group.members.length, "member", true)}${owner ? " · YOU OWN THIS" : ""}`} />
      <button class="btn primary" data-action="send-files" disabled={sending} onClick={() => void send()}>
        Send files
      </button>
      {summary ? (
        <p class="note" data-note="send-summary">
          {summary}
        </p>
      ) : null}
      <p class="note">Everyone in the group gets it. No device to pick.</p>
      <WaitingList room={group.groupId} />
      {inbox.length > 0 ? (
        <Section title="WAITING TO DOWNLOAD">
          <div class="list" data-list="room-mailbox">
            {inbox.map((r) => (
              <button
                class="list-row"
                key={r.id}
                data-item={r.id}
                onClick={() => router.push({ pathname: "/activity/detail", params: { kind: "mailbox", id: r.id } })}
              >
                <span class="grow">
                  <span class="name">{r.summary}</span>
                  <span class="sub">
                    From {memberName(r.fromAccount, account.accountId, handles)} · {expiryText(toMs(r.expiresAt), Date.now())}
                  </span>
                </span>
              </button>
            ))}
          </div>
        </Section>
      ) : null}
      <Section title="MEMBERS">
        <div class="list" data-list="members">
          {group.members.map((m) => (
            <div class="list-row" key={m} data-member={m}>
              <span class="grow">
                <span class="name">{memberName(m, account.accountId, handles)}</span>
              </span>
              {m === group.owner ? <span class="caption">OWNER</span> : null}
            </div>
          ))}
        </div>
      </Section>
      <Section title="THIS GROUP">
        {owner ? (
          <>
            <button class="list-row" data-action="edit" onClick={() => router.push({ pathname: "/groups/edit", params: { id: group.groupId } })}>
              <span class="name">Rename or change members</span>
            </button>
            <button class="list-row" data-action="leave" onClick={() => void leaveOwned()}>
              <span class="name">Leave — this dissolves the group</span>
            </button>
            <button class="list-row" data-action="delete" onClick={() => void remove()}>
              <span class="name">Delete for everyone</span>
            </button>
          </>
        ) : (
          <button class="list-row" data-action="leave" onClick={() => void leave()}>
            <span class="name">Leave group</span>
          </button>
        )}
      </Section>
      <p class="note">Files sent here appear in Activity like any other transfer, and stay on this device if you leave.</p>
    </div>
  );
}

function GroupEditor({ params }: { params: Record<string, unknown> }) {
  const { boot, router } = usePage();
  const groups = useStore(boot.stores.groups);
  const account = useStore(boot.stores.account);
  const friends = useStore(boot.stores.friends).friends.map(friendView);
  const id = str(params.id);
  const editing = id !== "" ? groups.find((g) => g.groupId === id) : undefined;
  const [name, setName] = useState(editing?.name ?? "");
  // The user's own account is not among the members being edited.
  const [selected, setSelected] = useState<string[]>(() => (editing?.members ?? []).filter((m) => m !== account.accountId));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const friendIds = new Set(friends.map((f) => f.account));
  const strangers = selected.filter((m) => !friendIds.has(m)).length;
  const toggle = (acc: string) => setSelected((s) => (s.includes(acc) ? s.filter((x) => x !== acc) : [...s, acc]));
  const save = async () => {
    if (saving) return;
    const trimmed = name.trim();
    if (trimmed === "") {
      setError("Give the group a name.");
      return;
    }
    setError(null);
    setSaving(true);
    try {
      if (editing) await boot.backend.actions.updateGroup(editing.groupId, trimmed, selected);
      else await boot.backend.actions.createGroup(trimmed, selected);
      router.back();
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div class="screen" data-screen="group-edit">
      <Head title={editing ? "Edit group" : "New group"} caption={editing ? "EVERY MEMBER SEES THIS" : "EVERYONE YOU ADD WILL SEE THE GROUP"} />
      <input class="field" placeholder="Group name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      <Section title={`FRIENDS · ${selected.length} SELECTED`}>
        {friends.length === 0 ? (
          <p class="note">You have no friends yet. Add someone first — a group can only hold people you are already friends with.</p>
        ) : (
          <div class="list" data-list="pick-friends">
            {friends.map((f) => (
              <label class="switch-row" key={f.account} data-pick={f.account}>
                <input type="checkbox" checked={selected.includes(f.account)} onChange={() => toggle(f.account)} />
                <span class="grow">
                  <span class="name">{f.name}</span>
                  <span class="sub">{f.handle}</span>
                </span>
              </label>
            ))}
          </div>
        )}
        {strangers > 0 ? (
          <p class="note" data-note="strangers">
            {strangers === 1 ? "1 member is" : `${strangers} members are`} not on your friend list. They stay in the group — saving will not remove them.
          </p>
        ) : null}
      </Section>
      {error ? (
        <p class="note error" data-note="error">
          {error}
        </p>
      ) : null}
      <button class="btn primary" data-action="save" disabled={saving} onClick={() => void save()}>
        {editing ? "Save changes" : "Create group"}
      </button>
    </div>
  );
}

registerScreen("/(tabs)/groups", GroupsTab);
registerScreen("/groups/detail", GroupScreen);
registerScreen("/groups/edit", GroupEditor);
