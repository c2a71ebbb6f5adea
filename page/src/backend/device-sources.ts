// What the device list is merged from (the core's unified rows, the roster,
// the friends, the server's roster) and the merge into the devices store.
import { type DeviceSources, mergeDevices } from "./devices";
import type { PageEnv } from "./env";
import type { Stores } from "./state";

export type MutableSources = { -readonly [K in keyof DeviceSources]: DeviceSources[K] };

export interface DeviceList {
  sources: MutableSources;
  /** Merges the sources again; the store changes only when the rows did. */
  remerge(): void;
}

export function createDeviceList(ctx: { env: PageEnv; stores: Stores; debugOn(): boolean; journal(level: string, tag: string, message: string): void }): DeviceList {
  const { env, stores, debugOn, journal } = ctx;
  const sources: MutableSources = {
    unified: [],
    roster: [],
    friends: [],
    selfDeviceId: "",
    serverRoster: null,
    selfOs: env.hostOs ?? null,
  };
  let devicesJson = "[]";
  function remerge(): void {
    const merged = mergeDevices(sources, env.now());
    const json = JSON.stringify(merged);
    if (json === devicesJson) return;
    const prev = stores.devices.get();
    devicesJson = json;
    stores.devices.set(merged);
    if (debugOn()) {
      const changed = merged.filter((r, i) => JSON.stringify(r) !== JSON.stringify(prev[i]));
      const which = changed.length === 0 ? "none" : changed.length === 1 ? changed[0].key : "many";
      journal("debug", "ev", `devices n=${merged.length} changed=${which}`);
    }
  }
  return { sources, remerge };
}
