// Commands this program answers with "not built" today, and what the page
// says instead of offering a button that leads nowhere.
// tests/blackbox/test_page_not_built.py asks each of them of the real
// dispatcher, so an entry goes the day its command is built.

export const NOT_BUILT_REASON = "Not in this version of Pellun yet.";

// Empty today: every command the page calls is built.
export const NOT_BUILT_COMMANDS: ReadonlySet<string> = new Set<string>([]);

export function commandBuilt(cmd: string): boolean {
  return !NOT_BUILT_COMMANDS.has(cmd);
}
