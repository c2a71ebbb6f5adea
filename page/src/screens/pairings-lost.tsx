// The note that this device's saved pairings could not be read at start:
// the core set the file aside and starts with none, so the devices paired
// before cannot send here until they pair again. The core says so in its
// journal; nothing else tells the user.
import { useEffect } from "preact/hooks";
import { createStore } from "../backend/store";
import { usePage, useStore } from "../ui/hooks";

const SEEN_KEY = "pn.pairingsLostSeen";

function stored(): number {
  try {
    return Number(window.localStorage.getItem(SEEN_KEY)) || 0;
  } catch {
    return 0;
  }
}

function store(at: number): void {
  try {
    window.localStorage.setItem(SEEN_KEY, String(at));
  } catch {
    // Not kept: the note comes back at the next start.
  }
}

/** The time of the newest journal entry saying the pairing store was unreadable and is not yet put away; else null. */
export function pairingsLostAt(raw: unknown, seenMs: number): number | null {
  let newest: number | null = null;
  for (const v of Array.isArray(raw) ? raw : []) {
    const o = (typeof v === "object" && v !== null ? v : {}) as Record<string, unknown>;
    const ts = typeof o.ts_ms === "number" ? o.ts_ms : 0;
    const reason = typeof o.reason === "string" ? o.reason : "";
    if (o.action !== "pn::svc::pairing" || !reason.startsWith("pairing record store ")) continue;
    if (!/unreadable|past the .* cap/.test(reason)) continue;
    if (ts > seenMs && (newest === null || ts > newest)) newest = ts;
  }
  return newest;
}

// Read once per page life: the journal does not change its mind about the start.
const lost = createStore<number | null | undefined>(undefined);

export function PairingsLostNote() {
  const { boot } = usePage();
  const at = useStore(lost);
  const settings = useStore(boot.stores.settings);
  useEffect(() => {
    if (at !== undefined || !settings.caps.journal) return;
    const seen = stored();
    boot.backend.actions.journalRead(200).then(
      (raw: unknown) => lost.set(pairingsLostAt(raw, seen)),
      () => lost.set(null),
    );
  }, [at, settings.caps.journal]);
  if (typeof at !== "number") return null;
  return (
    <div class="card" data-notice="pairings-lost" role="status">
      <p class="title">This device lost its pairings</p>
      <p class="note">
        The pairings saved on this device could not be read, so it starts with none. Devices paired with it before cannot send to it until you pair with them again.
      </p>
      <button
        class="btn ghost"
        onClick={() => {
          store(at);
          lost.set(null);
        }}
      >
        Got it
      </button>
    </div>
  );
}
