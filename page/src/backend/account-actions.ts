// The account's actions (creation, e-mail handles, username, profile,
// sign-out, recovery) and the enrollment flows that add or join a device.
import { kindOf } from "../errors/classify";
import type { AccountActions, SignOutEverywhereResult } from "./actions";
import type { PageEnv } from "./env";
import type { Stores } from "./state";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null ? (v as Obj) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);

export const NO_SAS = "There is no SAS to approve.";
export const RECOVER_FAILED = "We could not recover with those details.";

export interface AccountContext {
  stores: Stores;
  env: PageEnv;
  call(cmd: string, args?: Obj): Promise<unknown>;
  serverCall(cmd: string, args?: Obj): Promise<unknown>;
  lookupCall(cmd: string, args: Obj): Promise<unknown>;
  ensureServerUrl(): Promise<void>;
  listen(event: string, h: (p: Obj) => void): () => void;
  errorText(e: unknown): string;
  adopt(): Promise<void>;
  kickRetrier(): void;
  deviceIdOf(keyOrId: string): string;
  refresh: { account(): Promise<void>; roster(): Promise<void> };
}

/** Username rules: the error text, or null when the name may be claimed. */
export function usernameError(raw: string): string | null {
  const name = raw.trim().toLowerCase();
  if (name.length < 3) return "Username must be at least 3 characters.";
  if (name.length > 32) return "Username must be at most 32 characters.";
  if (!/^[a-z0-9_.]+$/.test(name)) return "Use only lowercase letters, numbers, dot and underscore.";
  if (["admin", "root", "support", "help", "pel", "pellun", "api", "www"].includes(name)) return "That username is reserved.";
  return null;
}

export const recoveryWords = (text: string): string[] => text.split(/\s+/).filter((w) => w !== "");

/** Recovery word rules: the error text, or null for twelve good words. */
export function recoveryWordsError(words: readonly string[]): string | null {
  if (words.length !== 12) return `Enter all 12 words (you have ${words.length}).`;
  if (!words.every((w) => /^[a-z]+$/.test(w))) return "Recovery words are lowercase letters only — check for typos.";
  return null;
}

export function accountActions(ctx: AccountContext): AccountActions {
  const { call, serverCall, stores, env } = ctx;
  const refresh = () => ctx.refresh.account();

  async function server<T>(fn: () => Promise<T>): Promise<T> {
    await ctx.ensureServerUrl();
    return fn();
  }

  async function osName(): Promise<string> {
    try {
      return str(await call("get_os_device_name")).trim();
    } catch {
      return "";
    }
  }

  // ---- enrollment flow (one at a time) ------------------------------------------------
  let role: "offer" | "join" | null = null;
  let offerBle = false;
  let enrollId = "";
  let unsubscribe: (() => void)[] = [];
  const setEnroll = (patch: Partial<ReturnType<typeof stores.enrollment.get>>) => stores.enrollment.update((s) => ({ ...s, ...patch }));
  const idle = () => stores.enrollment.set({ phase: "idle", qr: "", code: "", sas: [], error: null, ble: false });

  function endFlow(): void {
    for (const u of unsubscribe) u();
    unsubscribe = [];
    role = null;
    enrollId = "";
  }

  function subscribe(): void {
    if (unsubscribe.length > 0) return;
    unsubscribe = [
      ctx.listen("onSasReady", (p) => {
        // A join learns its offer's id with the words (a BLE join has none before).
        if (role === "join" || enrollId === "") enrollId = str(p.enrollId);
        setEnroll({ phase: "sas", sas: Array.isArray(p.sas) ? p.sas.map((w) => str(w)) : [] });
      }),
      ctx.listen("onEnrollmentCompleted", () => {
        const joined = role === "join";
        stores.enrollment.set({ phase: "done", qr: "", code: "", sas: [], error: null, ble: false });
        endFlow();
        if (joined) void ctx.adopt().then(refresh);
      }),
      ctx.listen("onEnrollmentFailed", (p) => {
        setEnroll({ phase: "failed", error: ctx.errorText(p.error) });
        endFlow();
      }),
      ctx.listen("onEnrollmentAborted", (p) => {
        setEnroll({ phase: "failed", error: str(p.reason) || ctx.errorText(p.reason) });
        endFlow();
      }),
    ];
  }

  async function starting<T>(fn: () => Promise<T>): Promise<T> {
    try {
      return await fn();
    } catch (e) {
      setEnroll({ phase: "failed", error: ctx.errorText(e) });
      endFlow();
      throw e;
    }
  }

  // `inline`: a refused start is the form's error (a typed code no offer or
  // more than one offer has), shown where it was typed, not a failed join.
  async function join(start: () => Promise<unknown>, inline = false): Promise<void> {
    endFlow();
    role = "join";
    subscribe();
    stores.enrollment.set({ phase: "joining", qr: "", code: "", sas: [], error: null, ble: false });
    if (!inline) {
      await starting(start);
      return;
    }
    try {
      await start();
    } catch (e) {
      idle();
      endFlow();
      throw e;
    }
  }

  return {
    // Account.
    /** Whether this call made the account (false: one was there already). */
    createAccount: async (name: string): Promise<boolean> => {
      if ((await call("has_account")) === true) return false;
      const displayName = name.trim() || (await osName()) || "Desktop";
      await call("create_account", { displayName });
      await ctx.adopt();
      await refresh();
      return true;
    },
    claimEmail: (email: string) => server(() => serverCall("request_handle_otp", { email })),
    verifyOtp: async (email: string, code: string) => {
      await server(() => serverCall("verify_handle_otp", { email, code }));
      ctx.kickRetrier();
      await refresh();
    },
    requestChangePrimaryOtp: (email: string) => server(() => serverCall("request_change_primary_otp", { email })),
    setPrimary: async (email: string, code: string) => {
      await server(() => serverCall("set_primary_handle", { email, code }));
      await refresh();
    },
    requestRemoveOtp: (email: string) => server(() => serverCall("request_remove_handle_otp", { email })),
    removeEmail: async (email: string, code: string) => {
      await server(() => serverCall("remove_handle", { email, code }));
      await refresh();
    },
    claimUsername: async (handle: string) => {
      await server(() => serverCall("claim_username", { handle }));
      await refresh();
    },
    resolveUser: (handle: string) => server(() => ctx.lookupCall("resolve_user", { handle })),
    setDisplayName: async (name: string) => {
      const deviceId = await call("get_device_id");
      await call("set_device_display_name", { deviceId, name });
      env.storage.setItem("pn.nameUserSet", "1");
      await Promise.all([refresh(), ctx.refresh.roster()]);
    },
    setUserAvatarPreset: async (presetId: string) => {
      await call("set_user_avatar_preset", { presetId });
      await refresh();
    },
    setUserAvatarPhoto: async () => {
      await call("avatar_photo_pick", { deviceId: null });
      await refresh();
    },
    clearUserAvatar: async () => {
      await call("clear_user_avatar");
      await refresh();
    },
    setDeviceAvatarPreset: async (keyOrId: string, presetId: string) => {
      await call("set_device_avatar_preset", { deviceId: ctx.deviceIdOf(keyOrId), presetId });
      await ctx.refresh.roster();
    },
    setDeviceAvatarPhoto: async (keyOrId: string) => {
      await call("avatar_photo_pick", { deviceId: ctx.deviceIdOf(keyOrId) });
      await ctx.refresh.roster();
    },
    clearDeviceAvatar: async (keyOrId: string) => {
      await call("clear_device_avatar", { deviceId: ctx.deviceIdOf(keyOrId) });
      await ctx.refresh.roster();
    },
    signOut: async () => {
      await server(() => serverCall("wipe_account"));
      await refresh();
    },
    discardUnclaimedAccount: async () => {
      await server(() => serverCall("discard_unclaimed_account"));
      await refresh();
    },
    signOutEverywhere: async (): Promise<SignOutEverywhereResult> => {
      const r = obj(await server(() => serverCall("sign_out_everywhere")));
      await refresh();
      const ids = (v: unknown) => (Array.isArray(v) ? v.map((x) => str(x)) : []);
      return { revoked: ids(r.revoked), notRevoked: ids(r.not_revoked), detail: typeof r.detail === "string" ? r.detail : null };
    },
    recoveryPhraseStatus: async () => {
      const r = obj(await call("recovery_phrase_status"));
      return { exists: r.exists === true, confirmed: r.confirmed === true };
    },
    revealRecoveryPhrase: async () => recoveryWords(str(await call("reveal_recovery_phrase")).trim()),
    makeNewRecoveryPhrase: async () => recoveryWords(str(await call("reveal_recovery_phrase", { newPhrase: true })).trim()),
    confirmPhraseWrittenDown: async () => {
      await call("confirm_recovery_phrase");
    },
    requestRecoveryOtp: (email: string) => server(() => serverCall("request_recovery_otp", { handle: email })),
    recoverAccount: async (email: string, code: string, words: string[]) => {
      const deviceName = (await osName()) || "Desktop";
      await ctx.ensureServerUrl();
      try {
        await serverCall("recover_account", { handle: email, otpCode: code, phrase: words.join(" "), deviceName, deviceType: "desktop" });
      } catch (e) {
        const raw = e instanceof Error && "raw" in e ? (e as { raw: unknown }).raw : e;
        if (obj(raw).code === "VerificationFailed" || kindOf(raw) === "VerificationFailed") throw new Error(RECOVER_FAILED);
        throw e;
      }
      // A recovered device is this account's from now on: its receiver, discovery and server registration start here.
      await ctx.adopt();
      await refresh();
    },

    // Enrollment.
    startEnrollmentOffer: async () => {
      endFlow();
      role = "offer";
      offerBle = false;
      subscribe();
      stores.enrollment.set({ phase: "offering", qr: "", code: "", sas: [], error: null, ble: false });
      await starting(async () => {
        enrollId = str(await call("start_enrollment_offer"));
        const [qr, code] = await Promise.all([call("enrollment_offer_qr"), call("enrollment_offer_code")]);
        setEnroll({ qr: str(qr), code: str(code) });
      });
    },
    startEnrollmentOfferBle: async () => {
      endFlow();
      role = "offer";
      offerBle = true;
      subscribe();
      stores.enrollment.set({ phase: "offering", qr: "", code: "", sas: [], error: null, ble: true });
      await starting(async () => {
        setEnroll({ qr: str(await call("start_enrollment_offer_ble")) });
      });
    },
    joinFromEnrollmentQr: (qrUri: string) => join(() => call("begin_enrollment_from_qr", { qrUri })),
    joinFromEnrollmentCode: (numericCode: string, id = "") =>
      join(() => call("begin_enrollment_from_code", { numericCode, enrollId: id }), true),
    respondEnrollmentInvite: async (id: string, accept: boolean) => {
      if (!accept) {
        await call("decline_enrollment_invite", { enrollId: id });
        return;
      }
      await join(() => call("accept_enrollment_invite", { enrollId: id }));
    },
    inviteDeviceToAccount: async (deviceKey: string) => {
      await call("invite_device_to_account", { deviceKey });
    },
    approveEnrollment: async () => {
      const s = stores.enrollment.get();
      if (s.phase !== "sas" || s.sas.length === 0) throw new Error(NO_SAS);
      if (role === null || enrollId === "") return;
      // The joining side's confirmation is what lets its join prove the code.
      if (role === "join") await call("confirm_enrollment_sas", { enrollId, expectedSas: s.sas });
      else if (offerBle) await call("approve_joiner_ble", { enrollId, expectedSas: s.sas });
      else await call("approve_joiner", { enrollId, expectedSas: s.sas });
    },
    cancelEnrollment: async () => {
      const was = role;
      const ble = offerBle;
      idle();
      endFlow();
      try {
        if (was === "join") await call("cancel_enrollment_join");
        else if (was === "offer") await call(ble ? "stop_enrollment_offer_ble" : "stop_enrollment_offer");
      } catch (e) {
        env.console.error("[newui-backend] cancelEnrollment failed:", e);
      }
    },
    startEnrollDiscovery: async () => {
      await call("start_enroll_discovery");
    },
    stopEnrollDiscovery: async () => {
      await call("stop_enroll_discovery");
    },
  };
}

