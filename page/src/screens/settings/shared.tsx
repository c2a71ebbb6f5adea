// What several of the settings screens share: the page's version, the
// auto-delete choices, the list row, the radio list of choices and the legal page.
import { useState } from "preact/hooks";
import { textWithCode } from "../../errors/classify";
import { ErrorNote } from "../../ui/helpers";
import { Head, Section } from "../common";

export const PAGE_VERSION = "0.1.0";

export const AUTO_DELETE_CHOICES: readonly [string, number][] = [
  ["Never", 0], ["After 7 days", 7], ["After 30 days", 30], ["After 90 days", 90], ["After 180 days", 180], ["After 1 year", 365],
];

export function Row({ action, name, sub, onPress }: { action: string; name: string; sub?: string; onPress: () => void }) {
  return (
    <button class="list-row" data-action={action} onClick={onPress}>
      <span class="grow">
        <span class="name">{name}</span>
        {sub ? <span class="sub">{sub}</span> : null}
      </span>
    </button>
  );
}

export function Choices({ screen, caption, title, lead, extra, choices, value, apply }: {
  screen: string; caption: string; title: string; lead: string; extra?: string; choices: readonly [string, number][]; value: number;
  apply: (v: number) => Promise<unknown>;
}) {
  const [error, setError] = useState<string | null>(null);
  return (
    <div class="screen" data-screen={screen}>
      <Head title={title} caption={caption} />
      <p class="note">{lead}</p>
      <div class="list" role="radiogroup">
        {choices.map(([label, v]) => (
          <button key={v} class={`list-row ${v === value ? "on" : ""}`} role="radio" aria-checked={v === value} data-choice={v}
            onClick={() => {
              setError(null);
              apply(v).catch((e: unknown) => setError(textWithCode(e)));
            }}>
            <span class="name">{label}</span>
          </button>
        ))}
      </div>
      {error ? <ErrorNote text={error} /> : null}
      {extra ? <p class="note">{extra}</p> : null}
    </div>
  );
}

const LEGAL_DATE = "2026-09-21";

export function Legal({ screen, title, lead, sections, end }: { screen: string; title: string; lead?: string; sections: [string, string][]; end: string }) {
  return (
    <div class="screen" data-screen={screen}>
      <Head title={title} caption={`LEGAL · LAST UPDATED ${LEGAL_DATE}`} />
      {lead ? <p class="note">{lead}</p> : null}
      {sections.map(([h, t]) => (
        <Section key={h} title={h}>
          <p class="note">{t}</p>
        </Section>
      ))}
      <p class="caption">{end}</p>
    </div>
  );
}
