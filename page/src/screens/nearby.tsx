// The nearby screen: discoverability, the scan, pairing by six words, and
// this device's pairing code.
import { commandBuilt, NOT_BUILT_REASON } from "../backend/not-built";
import { useEffect, useRef, useState } from "preact/hooks";
import type { DeviceRow } from "../backend/devices";
import type { FeedEvent } from "../backend/feed";
import { isNotBuilt } from "../backend/logging";
import { kindOf, remedyOf, textWithCode } from "../errors/classify";
import { confirmThen, ErrorNote, notify, QrView, showToast, Unavailable } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { registerScreen } from "../ui/registry";
import { Dot, Head, Section } from "./common";
import { sendTo } from "./home";
import { PairingsLostNote } from "./pairings-lost";

/** "Nearby device" names keep their suffix; the list then explains the names. */
export function nearbyName(name: string): { text: string; placeholder: boolean } {
  const m = /^Nearby device( · .{4})?$/.exec(name);
  return m ? { text: `Nearby device${m[1] ?? ""}`, placeholder: true } : { text: name, placeholder: false };
}

export async function confirmUnpair(row: DeviceRow, run: () => Promise<void>): Promise<void> {
  await confirmThen(
    "Unpair this device?",
    `${row.name} will have to pair with you again before it can send you anything. Nothing already received is removed.`,
    "Unpair",
    async () => {
      try {
        await run();
      } catch (e) {
        await notify("Unpair failed", textWithCode(e));
      }
    },
  );
}

function NearbyRow({ row, onPairingId }: { row: DeviceRow; onPairingId: (id: string) => void }) {
  const { boot, router } = usePage();
  const [pairing, setPairing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const a = boot.backend.actions;
  const name = nearbyName(row.name).text;
  const pair = async () => {
    setError(null);
    if (!row.deviceId) {
      setError(`${name} has not published a device key yet — try again in a moment.`);
      return;
    }
    setPairing(true);
    try {
      onPairingId(await a.beginPairing(row.deviceId));
    } catch (e) {
      setError(textWithCode(e));
    } finally {
      setPairing(false);
    }
  };
  return (
    <div class="list-row static" data-key={row.key}>
      <span class="grow">
        <button class="plain name" data-action="open" title="Open this device's screen" onClick={() => router.push({ pathname: "/devices/detail", params: { key: row.key } })}>
          {name}
        </button>
        <span class="sub">
          <Dot on={row.online} /> {row.status}
        </span>
        {error ? <ErrorNote text={error} /> : null}
      </span>
      {row.linkFailed ? (
        <button class="btn" onClick={() => void a.retryConnect(row.key).catch((e: unknown) => notify("Retry failed", textWithCode(e)))}>
          Retry
        </button>
      ) : null}
      {row.paired ? (
        <>
          <button class="btn primary" onClick={() => sendTo(router, row)}>
            Send
          </button>
          <button class="btn ghost" onClick={() => void confirmUnpair(row, () => a.unpairDevice(row.deviceId))}>
            Unpair
          </button>
        </>
      ) : (
        <button class="btn primary" data-action="pair" disabled={pairing} onClick={() => void pair()}>
          {pairing ? "Pairing…" : "Pair"}
        </button>
      )}
    </div>
  );
}

const qrText = (v: unknown): string => (typeof v === "string" ? v : typeof (v as { payload?: unknown })?.payload === "string" ? (v as { payload: string }).payload : "");

function Nearby() {
  const { boot } = usePage();
  const a = boot.backend.actions;
  const rows = useStore(boot.stores.devices).filter((r) => r.kind === "nearby");
  const settings = useStore(boot.stores.settings);
  const [scanning, setScanning] = useState(true);
  const [stopped, setStopped] = useState<string | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [visibleError, setVisibleError] = useState<string | null>(null);
  const [qr, setQr] = useState("");
  const [qrError, setQrError] = useState<{ text: string; wifi: boolean } | null>(null);
  const [showQr, setShowQr] = useState(false);
  const [camera, setCamera] = useState(false);
  const [code, setCode] = useState("");
  const [codeError, setCodeError] = useState<string | null>(null);
  const [pairError, setPairError] = useState<string | null>(null);
  const mine = useRef(new Set<string>());

  const scan = async () => {
    setScanning(true);
    setStopped(null);
    setScanError(null);
    try {
      await a.startNearbyDiscovery();
    } catch (e) {
      setScanning(false);
      // A part of the program that is not there yet is no failure to show.
      if (!isNotBuilt(e)) setScanError(`${textWithCode(e)}${kindOf(e) ? ` (${kindOf(e)})` : ""}`);
    }
  };
  const fetchQr = async () => {
    try {
      setQr(qrText(await a.getPairingQr()));
      setQrError(null);
    } catch (e) {
      if (isNotBuilt(e)) return;
      const remedy = remedyOf(kindOf(e));
      setQrError({ text: textWithCode(e), wifi: remedy === "wifi" || remedy === "bluetooth" || remedy === "data" });
    }
  };
  useEffect(() => {
    void scan();
    void fetchQr();
    let off: (() => void) | null = null;
    let gone = false;
    void a
      .subscribeEvents((ev: FeedEvent) => {
        if (ev.type === "nearby-scan-stopped") {
          setScanning(false);
          setStopped(`SCAN STOPPED · ${String(ev.reason ?? "")}`);
        } else if (ev.type === "pairing-failed" && mine.current.has(String(ev.pairingId))) {
          setPairError(String(ev.error ?? "") || "The pairing did not complete.");
        }
      })
      .then((u: () => void) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
      void a.stopNearbyDiscovery().catch((e: unknown) => boot.report("stopNearbyDiscovery", e));
    };
  }, []);
  const remember = (id: string) => {
    mine.current.add(id);
    setPairError(null);
  };
  const status = scanning ? "SCANNING…" : stopped ?? "NOT SCANNING";
  const placeholderNames = rows.some((r) => nearbyName(r.name).placeholder);
  return (
    <div class="screen" data-screen="nearby">
      <Head caption="NEARBY · NO ACCOUNT NEEDED" title="Nearby devices" />
      <PairingsLostNote />
      <div class="row between">
        <span class="caption" data-scan-status>
          {status}
        </span>
        {!scanning ? (
          <button class="btn ghost" onClick={() => void scan()}>
            Scan again
          </button>
        ) : null}
      </div>
      {scanError ? <ErrorNote text={scanError} /> : null}
      <label class="card switch-row">
        <span class="grow">
          <span class="title">Make me discoverable</span>
          <span class="sub">Lets people nearby see this device's name and ask to pair. Turn it off when you are done.</span>
        </span>
        <input
          type="checkbox"
          role="switch"
          checked={settings.visible}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            setVisibleError(null);
            a.updateSettings({ visible: on }).catch((err: unknown) => setVisibleError(textWithCode(err)));
          }}
        />
      </label>
      {visibleError ? <ErrorNote text={visibleError} /> : null}
      {pairError ? <ErrorNote text={pairError} /> : null}
      <div class="list" data-list="nearby">
        {rows.length === 0 ? (
          <div class="caption empty">NO NEARBY DEVICES YET — THE OTHER DEVICE MUST BE DISCOVERABLE TOO</div>
        ) : (
          rows.map((r) => <NearbyRow key={r.key} row={r} onPairingId={remember} />)
        )}
        {placeholderNames ? <p class="note">Names appear after pairing.</p> : null}
      </div>
      <Section title="MY PAIRING CODE">
        {qrError?.wifi ? (
          <button
            class="btn"
            onClick={() => {
              void a.openWifiSettings().catch((e: unknown) => boot.report("openWifiSettings", e));
              const again = () => {
                if (document.visibilityState !== "visible") return;
                document.removeEventListener("visibilitychange", again);
                void fetchQr();
                void scan();
              };
              document.addEventListener("visibilitychange", again);
            }}
          >
            Open Wi-Fi settings
          </button>
        ) : (
          <button class="card qr-thumb" disabled={qr === ""} onClick={() => setShowQr(true)}>
            <span class="title">Show my pairing QR</span>
            <span class="sub">{qr ? "Full-screen, for their camera" : "NO CODE YET"}</span>
          </button>
        )}
        {qrError ? <ErrorNote text={qrError.text} /> : null}
        {commandBuilt("clipboard_copy_text") ? (
          <button
            class="btn ghost"
            disabled={qr === ""}
            onClick={() => void a.copyText(qr).then(() => showToast("Copied"), (e: unknown) => boot.report("copy code", e))}
          >
            Copy code
          </button>
        ) : (
          <Unavailable label="Copy code" reason={NOT_BUILT_REASON} />
        )}
      </Section>
      <Section title="USE THEIR CODE">
        <button class="btn" onClick={() => setCamera(true)}>
          Scan their code
        </button>
        {camera ? <p class="note">No camera available — enter the code shown on the other device instead.</p> : null}
        <div class="row">
          <input class="field grow" placeholder="pn-nearby://…" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
          <button
            class="btn primary"
            disabled={code.trim() === ""}
            onClick={async () => {
              setCodeError(null);
              try {
                remember(await a.beginPairingFromQr(code.trim()));
                setCode("");
              } catch (e) {
                setCodeError(textWithCode(e));
              }
            }}
          >
            Pair
          </button>
        </div>
        {codeError ? <ErrorNote text={codeError} /> : null}
      </Section>
      <p class="note foot">
        Pairing compares 6 words on both screens. Nothing is trusted until both people confirm they match, and every incoming transfer still asks you
        first.
      </p>
      {showQr ? <QrView value={qr} caption={qr} onClose={() => setShowQr(false)} /> : null}
    </div>
  );
}

registerScreen("/devices/nearby", Nearby);
