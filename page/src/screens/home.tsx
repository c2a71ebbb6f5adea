// The home tab: the reach map and every person and device the user can reach.
import { useState } from "preact/hooks";
import type { DeviceRow } from "../backend/devices";
import { notify } from "../ui/helpers";
import { usePage, useStore, useWindowWidth } from "../ui/hooks";
import { registerScreen, screenBuilt } from "../ui/registry";
import type { Router } from "../ui/router";
import { Avatar, Dot, Pills, sendTargets, toMs } from "./common";
import { PairingsLostNote } from "./pairings-lost";
import { DECOR_DOTS, mapSide, reachLayout } from "./reach-map";

/** Makes a row the send target and opens compose; a row that cannot be sent to says why. */
export function sendTo(router: Router, row: DeviceRow | null): void {
  if (row && !row.deviceId && row.kind !== "friend") {
    void notify("Not reachable", `${row.name} is not reachable right now.`);
    return;
  }
  sendTargets.set(row ? [row] : []);
  router.push("/transfer/compose");
}

export function openRow(router: Router, row: DeviceRow): void {
  if (row.kind === "friend" && screenBuilt("/friends/detail")) router.push({ pathname: "/friends/detail", params: { account: row.account ?? row.key } });
  else if (row.mine) router.push({ pathname: "/devices/detail", params: { key: row.key } });
  else sendTo(router, row);
}

function ReachMap({ rows }: { rows: DeviceRow[] }) {
  const { router } = usePage();
  const side = mapSide(useWindowWidth());
  const { placed, more } = reachLayout(rows.length);
  const unit = side / 200;
  const decor = (ring: number, angle: number) => {
    const r = [32, 60, 88][ring];
    const rad = ((angle - 90) * Math.PI) / 180;
    return { cx: 100 + r * Math.cos(rad), cy: 100 + r * Math.sin(rad) };
  };
  return (
    <div class="reach">
      <div class="reach-map" style={{ width: `${side}px`, height: `${side}px` }} data-map="reach">
        <svg width={side} height={side} viewBox="0 0 200 200" aria-hidden="true">
          {[32, 60, 88].map((r) => (
            <circle key={r} cx="100" cy="100" r={r} fill="none" stroke="#2a2a30" stroke-dasharray="1 3" />
          ))}
          <path d="M30 70 A 80 80 0 0 1 80 22" fill="none" stroke="#1c1c20" stroke-width="2" />
          <path d="M170 130 A 80 80 0 0 1 120 178" fill="none" stroke="#1c1c20" stroke-width="2" />
          {DECOR_DOTS.map(([ring, angle]) => {
            const p = decor(ring, angle);
            return <circle key={`${ring}-${angle}`} cx={p.cx} cy={p.cy} r="1.5" fill="#3a3a42" />;
          })}
        </svg>
        {placed.map((p) => {
          const row = rows[p.index];
          return (
            <button
              key={row.key}
              class="reach-dot"
              style={{ left: `${p.x * unit}px`, top: `${p.y * unit}px`, opacity: row.online ? 1 : 0.5 }}
              title={row.name}
              data-ring={p.ring}
              onClick={() => sendTo(router, row)}
            >
              <Avatar row={row} size={34} />
            </button>
          );
        })}
        <button
          class="reach-centre"
          style={{ width: `${side * 0.18}px`, height: `${side * 0.18}px` }}
          aria-label="New transfer"
          onClick={() => sendTo(router, null)}
        >
          +
        </button>
      </div>
      {more > 0 ? <div class="caption">+{more} more — see the list below</div> : null}
    </div>
  );
}

const FILTERS = ["All", "Mine", "Friends"] as const;

export function DeviceListRow({ row, handle, onPress }: { row: DeviceRow; handle: string | null; onPress: () => void }) {
  const shownHandle = row.mine ? handle : row.handle ?? null;
  const second = shownHandle && shownHandle !== `@${row.name}` ? `${shownHandle} · ${row.status}` : row.status;
  return (
    <button class="list-row" data-key={row.key} onClick={onPress}>
      <Avatar row={row} />
      <span class="grow">
        <span class="name">{row.name}</span>
        <span class="sub">{second}</span>
      </span>
      {row.mine ? <span class="caption">YOU</span> : <Dot on={row.online} />}
    </button>
  );
}

function Home() {
  const { boot, router } = usePage();
  const rows = useStore(boot.stores.devices);
  const account = useStore(boot.stores.account);
  const transfers = useStore(boot.stores.transfers);
  const [filter, setFilter] = useState<(typeof FILTERS)[number]>("All");
  const self = rows.find((r) => r.isSelf);
  const others = rows.filter((r) => !r.isSelf);
  const online = others.filter((r) => r.online).length;
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  const today = transfers.history.filter((h) => h.at > 0 && toMs(h.at) >= midnight.getTime()).length;
  const listed = rows.filter((r) => filter === "All" || (filter === "Mine" ? r.mine : r.kind === "friend" || r.kind === "friend-device"));
  const guest = account.mode === "guest" && !account.hasAccount;
  return (
    <div class="screen home" data-screen="home">
      <div class="home-head">
        <div class="brand-big">Pellun</div>
        <div class="caption">{self?.name || account.displayName || "This device"}</div>
      </div>
      <PairingsLostNote />
      <ReachMap rows={others} />
      <div class="caption">PEOPLE &amp; DEVICES YOU CAN REACH</div>
      <div class="row stats">
        <span class="caption" data-stat="online">
          {online} ONLINE
        </span>
        <span class="caption" data-stat="today">
          {today} {today === 1 ? "TRANSFER" : "TRANSFERS"} TODAY
        </span>
      </div>
      <div class="row between">
        <div class="caption">FRIENDS &amp; DEVICES</div>
        <Pills options={FILTERS} value={filter} onChange={setFilter} />
      </div>
      <button class="link-row caption" onClick={() => router.push("/devices/nearby")}>
        SHARE WITH SOMEONE NEARBY →
      </button>
      <div class="list" data-list="devices">
        {listed.length === 0 ? (
          <div class="caption empty">{guest ? "NO ONE HERE YET" : "NO ONE HERE YET — OPEN PELLUN ON ANOTHER DEVICE, OR ADD A FRIEND"}</div>
        ) : (
          listed.map((r) => <DeviceListRow key={r.key} row={r} handle={account.handle} onPress={() => openRow(router, r)} />)
        )}
      </div>
    </div>
  );
}

registerScreen("/(tabs)", Home);
