// Files dropped on a window: read their metadata, park the readable ones
// as the pending share and open the recipient screen.
import type { Bootstrap } from "./backend/backend";

export interface DropOutcome {
  read: string[];
  skipped: number;
}

export async function readDropped(boot: Bootstrap, paths: readonly string[]): Promise<DropOutcome> {
  const read: string[] = [];
  let skipped = 0;
  for (const p of paths) {
    try {
      await boot.backend.actions.readFileMeta(p);
      read.push(p);
    } catch {
      skipped++;
    }
  }
  return { read, skipped };
}

export function skipText(skipped: number): string {
  return `${skipped} dropped item${skipped === 1 ? "" : "s"} couldn't be read and were skipped.`;
}

export function pathsOf(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
}
