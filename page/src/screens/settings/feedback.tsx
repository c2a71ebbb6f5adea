// The Report a problem screen: a report written here and copied out.
import { useState } from "preact/hooks";
import { usePage } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { ErrorNote, showToast } from "../../ui/helpers";
import { Head } from "../common";
import { PAGE_VERSION } from "./shared";

const KINDS: readonly [string, string][] = [
  ["Bug", "Something is broken or wrong."], ["Idea", "A feature you'd love to see."], ["Praise", "Something we got right."], ["Other", "Anything else."],
];

function Feedback() {
  const { boot } = usePage();
  const a = boot.backend.actions;
  const [kind, setKind] = useState("Bug");
  const [message, setMessage] = useState("");
  const [withDiag, setWithDiag] = useState(true);
  const [problem, setProblem] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (message.trim() === "") {
      setProblem("Write your report first.");
      return;
    }
    setProblem(null);
    let text = `Pellun feedback (${kind})\n\n${message.trim()}`;
    if (withDiag) {
      const core = await boot.call("core_version").catch(() => null);
      text += `\n\n---\nPellun ${PAGE_VERSION} · RELEASE · core ${typeof core === "string" ? core : "n/a"} · linux`;
      try {
        const snap = await boot.call("debug_snapshot");
        if (typeof snap === "string") text += `\n${snap.slice(0, 2000)}`;
      } catch (e) {
        console.warn("[Pellun] debug_snapshot unavailable:", e);
      }
    }
    await a.copyText(text);
    showToast("Report copied");
    setCopied(true);
  };
  return (
    <div class="screen" data-screen="feedback">
      <Head title="Report a problem" caption="SUPPORT" />
      <p class="note">This build has no support inbox. Write your report here and copy it, then send it wherever issues for this build are collected.</p>
      <div class="list" role="radiogroup">
        {KINDS.map(([k, sub]) => (
          <button key={k} class={`list-row ${k === kind ? "on" : ""}`} role="radio" aria-checked={k === kind} onClick={() => setKind(k)}>
            <span class="grow"><span class="name">{k}</span><span class="sub">{sub}</span></span>
          </button>
        ))}
      </div>
      <textarea placeholder="Tell us what happened, what you expected, or what would help…" value={message} onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
      <label class="switch-row">
        <span class="grow">
          <span class="title">Include diagnostic info</span>
          <span class="sub">App and core version, platform, and the core's connection state (which paths are up, per-peer link state). Identifiers only — no file names, no clipboard content, no logs.</span>
        </span>
        <input type="checkbox" role="switch" checked={withDiag} onChange={(e) => setWithDiag((e.target as HTMLInputElement).checked)} />
      </label>
      {problem ? <ErrorNote text={problem} /> : null}
      <button class="btn primary" data-action="copy-report" onClick={() => void copy()}>Copy report</button>
      {copied ? <p class="caption">COPIED TO THE CLIPBOARD</p> : null}
    </div>
  );
}

registerScreen("/settings/feedback", Feedback);
