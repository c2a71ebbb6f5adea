// Turns the core's catalogue rows (pnctl error-catalogue) into the page's
// rows. Shared by the generator and by the test that compares the two.

export const LAYER_NAMES = {
  "0": "unassigned",
  "1": "domain/logic",
  "2": "transport",
  "3": "wire/protocol",
  "4": "platform/radio",
  "5": "server",
  "6": "bridge/UI",
  F: "unknown",
};

// Families by high byte; the subsystem digit is the byte's low nibble.
export const SUBSYSTEM_NAMES = {
  "00": "none",
  "10": "core",
  "17": "security checks",
  "18": "storage",
  "19": "transfers",
  "1C": "account and roster",
  "20": "reaching a peer",
  "26": "relay path",
  "2A": "Bluetooth LE control wire",
  "30": "peer protocol",
  "36": "server answers",
  "40": "radio and network",
  "4A": "Bluetooth advertiser",
  "50": "server: generic",
  "54": "server: relay service",
  "55": "server: mailbox",
  "56": "server: requests and signalling",
  "57": "server: device authentication",
  "58": "server: share links",
  "59": "server: transfer offers",
  "5C": "server: accounts, identity, friends and groups",
};

export function codeText(n) {
  return "E-" + n.toString(16).toUpperCase().padStart(4, "0");
}

export function pageRow(code, name, description, title, hint) {
  const hex = code.toString(16).toUpperCase().padStart(4, "0");
  const layer = hex[0];
  const family = hex.slice(0, 2);
  return {
    code: "E-" + hex,
    devMeaning: description,
    fixHint: hint,
    kind: hex.slice(2),
    layer,
    layerName: LAYER_NAMES[layer] ?? "unknown",
    source: name,
    subsystem: hex[1],
    subsystemName: SUBSYSTEM_NAMES[family] ?? "unknown",
    userNote: title,
  };
}

export function pageRowsFromCore(defaultRow, coreRows) {
  const rows = [pageRow(0, "", defaultRow.description, defaultRow.title, defaultRow.hint)];
  for (const r of [...coreRows].sort((a, b) => a.code - b.code)) {
    rows.push(pageRow(r.code, r.name, r.description, r.title, r.hint));
  }
  return rows;
}
