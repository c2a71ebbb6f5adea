// Where the screens and overlays of each area slot into the frame.
import type { ComponentType } from "preact";
import type { Bootstrap } from "../backend/backend";

export interface ScreenProps {
  path: string;
  params: Record<string, unknown>;
}

const screens = new Map<string, ComponentType<ScreenProps>>();

export function registerScreen(path: string, component: ComponentType<ScreenProps>): void {
  screens.set(path, component);
}

export function screenFor(path: string): ComponentType<ScreenProps> | undefined {
  return screens.get(path);
}

/** Whether a path has its screen in this build; entries to one that has not are not offered. */
export function screenBuilt(path: string): boolean {
  return screens.has(path);
}

// Page-wide overlays, mounted once each in this order above the router view
// (the lock gate wraps everything from the status banner on).
export const OVERLAY_SLOTS = [
  "guided-step-keeper",
  "status-banner",
  "router-view",
  "active-transfer-bar",
  "onboarding-redirect",
  "deep-link-intake",
  "enrollment-invite",
  "always-sync-consent",
  "toast",
  "delivery-failed",
  "pairing-prompt",
  "nearby-consent",
  "six-word-check",
  "incoming-quick-share",
  "path-choice",
  "peer-wifi-consent",
  "incoming-popup",
  "device-revoked",
  "account-deleted",
] as const;
export type OverlaySlot = (typeof OVERLAY_SLOTS)[number];

// Not mounted in popup mode (the quick-send window after a drop).
export const FULL_PAGE_ONLY: ReadonlySet<OverlaySlot> = new Set<OverlaySlot>([
  "deep-link-intake",
  "enrollment-invite",
  "always-sync-consent",
  "toast",
  "delivery-failed",
  "pairing-prompt",
  "nearby-consent",
  "six-word-check",
  "incoming-quick-share",
  "peer-wifi-consent",
  "incoming-popup",
]);

const overlays = new Map<OverlaySlot, ComponentType>();

export function registerOverlay(slot: OverlaySlot, component: ComponentType): void {
  overlays.set(slot, component);
}

export function overlayFor(slot: OverlaySlot): ComponentType | undefined {
  return overlays.get(slot);
}

// Started by the full page only (not in popup mode), e.g. the OS-notification poster.
const fullPageServices: ((boot: Bootstrap) => void)[] = [];

export function registerFullPageService(start: (boot: Bootstrap) => void): void {
  fullPageServices.push(start);
}

export function startFullPageServices(boot: Bootstrap): void {
  for (const s of fullPageServices) s(boot);
}

// The firewall banner's own view (with its buttons) comes with the settings screens.
let firewallBannerView: ComponentType | undefined;

export function registerFirewallBanner(component: ComponentType): void {
  firewallBannerView = component;
}

export function firewallBanner(): ComponentType | undefined {
  return firewallBannerView;
}
