// The pop-up that says someone is waiting for an answer.
import { useEffect, useRef, useState } from "preact/hooks";
import { usePage, useStore } from "../ui/hooks";
import { registerOverlay } from "../ui/registry";
import { roomOf, WaitingList } from "./activity";
import { friendSessions } from "./receive";

export const waitingClock = (ms: number) => `${Math.floor(ms / 60000)}:${String(Math.floor((ms % 60000) / 1000)).padStart(2, "0")}`;

function IncomingPopup() {
  const { boot } = usePage();
  const { offers } = useStore(boot.stores.transfers);
  const sessions = useStore(friendSessions);
  const groups = useStore(boot.stores.groups);
  // An offer to a group waits on that group's screen, not here.
  const count = offers.filter((o) => roomOf(o, groups) === null).length + sessions.length;
  const since = useRef<number | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [, tick] = useState(0);
  if (count === 0) since.current = null;
  else if (since.current === null) since.current = Date.now();
  useEffect(() => {
    if (count === 0) setDismissed(false);
    if (count === 0) return;
    const h = window.setInterval(() => tick((n) => n + 1), 1000);
    return () => window.clearInterval(h);
  }, [count === 0]);
  if (count === 0 || dismissed) return null;
  return (
    <div class="overlay" data-overlay="incoming-popup" onClick={(e) => e.target === e.currentTarget && setDismissed(true)}>
      <div class="sheet">
        <div class="caption">INCOMING · WAITING {waitingClock(Date.now() - (since.current ?? Date.now()))}</div>
        <h1>{count === 1 ? "Someone is sending you files" : `${count} people are sending you files`}</h1>
        {/* A row that opens its screen hides the pop-up, which would cover that screen. */}
        <WaitingList onLeave={() => setDismissed(true)} />
        <button class="btn ghost" onClick={() => setDismissed(true)}>
          Not now — answer from Activity
        </button>
      </div>
    </div>
  );
}

registerOverlay("incoming-popup", IncomingPopup);
