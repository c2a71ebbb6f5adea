// Files dropped on a window: read their metadata, park the readable ones
// as the pending share and open the recipient screen.
import type { Bootstrap } from "./backend/backend";
import { textWithCode } from "./errors/classify";

export interface DropOutcome {
  read: string[];
  /** Paths whose file could not be read. */
  unreadable: number;
  /** Paths the metadata command failed on for another reason, with the first such error. */
  failed: number;
  failure: unknown;
}

/** Whether a metadata failure says the file itself could not be read. */
export function isUnreadable(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { code?: unknown }).code === "Io";
}

export async function readDropped(boot: Bootstrap, paths: readonly string[]): Promise<DropOutcome> {
  const out: DropOutcome = { read: [], unreadable: 0, failed: 0, failure: null };
  for (const p of paths) {
    try {
      await boot.backend.actions.readFileMeta(p);
      out.read.push(p);
    } catch (e) {
      const raw = e instanceof Error && "raw" in e ? (e as { raw: unknown }).raw : e;
      if (isUnreadable(raw)) {
        out.unreadable++;
      } else {
        if (out.failed === 0) out.failure = raw;
        out.failed++;
      }
    }
  }
  return out;
}

const items = (n: number) => `${n} dropped item${n === 1 ? "" : "s"}`;
const were = (n: number) => (n === 1 ? "was" : "were");

/** The skip notice, or null when nothing was skipped. Another failure's reason also goes to the error sink. */
export function skipText(o: Pick<DropOutcome, "unreadable" | "failed" | "failure">): string | null {
  const lines: string[] = [];
  if (o.unreadable > 0) lines.push(`${items(o.unreadable)} couldn't be read and ${were(o.unreadable)} skipped.`);
  if (o.failed > 0) lines.push(`${items(o.failed)} ${were(o.failed)} skipped: ${textWithCode(o.failure)}`);
  return lines.length > 0 ? lines.join("\n") : null;
}

export function pathsOf(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
}
