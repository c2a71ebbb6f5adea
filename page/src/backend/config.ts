// Deployment settings baked into the page when it is built.
declare const __PN_SIGNAL_URL__: string;

/** The built-in signalling server address (a deployment setting). */
export const DEFAULT_SERVER_URL: string = typeof __PN_SIGNAL_URL__ === "string" ? __PN_SIGNAL_URL__ : "wss://signal.pellun.invalid/ws";

export function serverHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}
