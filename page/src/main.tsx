// Entry module: decides which window this is, starts the bootstrap once and
// loads the screens bundle on first render.
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import * as native from "./bridge/native";
import { createBootstrap } from "./backend/backend";
import { browserEnv } from "./backend/env";
import { pathsOf, readDropped, skipText } from "./drop";
import chakra400 from "@fontsource/chakra-petch/files/chakra-petch-latin-400-normal.woff2";
import chakra500 from "@fontsource/chakra-petch/files/chakra-petch-latin-500-normal.woff2";
import chakra600 from "@fontsource/chakra-petch/files/chakra-petch-latin-600-normal.woff2";
import chakra700 from "@fontsource/chakra-petch/files/chakra-petch-latin-700-normal.woff2";
import mono400 from "@fontsource/space-mono/files/space-mono-latin-400-normal.woff2";
import mono700 from "@fontsource/space-mono/files/space-mono-latin-700-normal.woff2";
import "./ui/theme.css";

// Latin faces load first so the first paint has the page's fonts.
function addLatinFaces(): void {
  if (typeof FontFace === "undefined" || !document.fonts) return;
  const faces: [string, string, string][] = [
    ["Chakra Petch", chakra400, "400"],
    ["Chakra Petch", chakra500, "500"],
    ["Chakra Petch", chakra600, "600"],
    ["Chakra Petch", chakra700, "700"],
    ["Space Mono", mono400, "400"],
    ["Space Mono", mono700, "700"],
  ];
  for (const [family, url, weight] of faces) {
    const face = new FontFace(family, `url(${url}) format("woff2")`, { weight, style: "normal", display: "swap" });
    document.fonts.add(face);
    face.load().catch(() => {});
  }
}

const port = {
  present: native.bridgePresent,
  label: native.windowLabel,
  invoke: native.invoke,
  emit: native.emit,
  listen: native.listen,
  messageDialog: native.messageDialog,
  openDialog: native.openDialog,
};
const boot = createBootstrap(port, browserEnv());
const label = native.windowLabel();

type Shell = typeof import("./ui/app-shell");
let shellModule: Promise<Shell> | null = null;
const loadShell = () => (shellModule ??= import("./ui/app-shell"));

/** The quick-send window before its first drop: only a drop zone. */
function DropZone({ onDropped }: { onDropped: (paths: string[]) => void }) {
  const [over, setOver] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    const offs = [
      native.listen(native.SHELL_DRAG_ENTER, () => setOver(true)),
      native.listen(native.SHELL_DRAG_LEAVE, () => setOver(false)),
      native.listen(native.SHELL_DRAG_DROP, async (p) => {
        setOver(false);
        const outcome = await readDropped(boot, pathsOf(p));
        setNotice(skipText(outcome));
        if (outcome.read.length > 0) onDropped(outcome.read);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [onDropped]);
  return (
    <div class={`dropzone ${over ? "over" : ""}`} data-screen="dropzone">
      <div class="big">Drop files here</div>
      {notice ? <div class="error-text">{notice}</div> : null}
    </div>
  );
}

async function openPage(el: HTMLElement, popup: boolean, dropped: string[] | null): Promise<void> {
  const shell = await loadShell();
  const router = new shell.Router((path) => boot.debugLog("nav", path));
  if (dropped) {
    await boot.backend.actions.parkShare(dropped);
    router.push("/transfer/recipient");
  }
  shell.mountPage(el, boot, router, popup);
  if (!popup) installWindowDrop(router);
  void boot.start();
}

/** Dropping files anywhere on the main window works like the drop zone. */
function installWindowDrop(router: { push(p: string): void }): void {
  const root = document.getElementById("root")!;
  native.listen(native.SHELL_DRAG_ENTER, () => root.classList.add("dragging"));
  native.listen(native.SHELL_DRAG_LEAVE, () => root.classList.remove("dragging"));
  native.listen(native.SHELL_DRAG_DROP, async (p) => {
    root.classList.remove("dragging");
    const outcome = await readDropped(boot, pathsOf(p));
    const notice = skipText(outcome);
    if (notice) void native.messageDialog({ title: "Some items were skipped", message: notice, kind: "error" }).catch(() => {});
    const read = outcome.read;
    if (read.length > 0) {
      await boot.backend.actions.parkShare(read);
      router.push("/transfer/recipient");
    }
  });
}

function main(): void {
  addLatinFaces();
  const el = document.getElementById("root")!;
  el.classList.add("root");
  if (label === "quicksend") {
    render(<DropZone onDropped={(paths) => void openPage(el, true, paths)} />, el);
  } else {
    void openPage(el, false, null);
  }
}

main();
