// The screen that sets or changes the app PIN.
import { useState } from "preact/hooks";
import { pinProblem, PIN_MAX, PIN_MIN } from "../../backend/settings-actions";
import { pinErrorText, pinSavedHere } from "../../ui/lock-logic";
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { Button, ErrorNote, useBusy } from "../../ui/helpers";
import { Head } from "../common";

function AppPin() {
  const { boot, router } = usePage();
  const settings = useStore(boot.stores.settings);
  const has = settings.appPinSet === true;
  const a = boot.backend.actions;
  const busy = useBusy();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const save = async () => {
    const p = pinProblem(has, current, next, confirm);
    setProblem(p);
    if (p) return;
    if (has) {
      let right = false;
      try {
        right = await a.verifyAppPin(current);
      } catch (e) {
        const t = pinErrorText(e);
        setProblem(t.startsWith("Too many") || t.startsWith("No PIN") ? t : "Could not check that PIN.");
        return;
      }
      if (!right) {
        setCurrent("");
        setProblem("That is not your current PIN.");
        return;
      }
    }
    pinSavedHere.set(Date.now());
    await a.setAppPin(next);
    router.back();
  };
  const field = (k: string, label: string, value: string, set: (v: string) => void) => (
    <label class="field" data-field={k}>
      <span class="caption">{label}</span>
      <input type="password" autoComplete="off" maxLength={PIN_MAX} value={value} onInput={(e) => set((e.target as HTMLInputElement).value)} />
    </label>
  );
  return (
    <div class="screen" data-screen="app-pin">
      <Head title={has ? "Change PIN" : "Set a PIN"} caption="SECURITY · ACCESS" />
      <p class="note">
        {has
          ? "Enter your current PIN, then the new one. It replaces the old one everywhere this device asks for it."
          : "Pellun will ask for this when it starts, and again after it auto-locks."}
      </p>
      {has ? field("current", "CURRENT PIN", current, setCurrent) : null}
      {field("new", "NEW PIN", next, setNext)}
      {field("confirm", "CONFIRM", confirm, setConfirm)}
      <p class="caption">
        {PIN_MIN}-{PIN_MAX} characters
      </p>
      {problem ? <ErrorNote text={problem} /> : null}
      {busy.error ? <ErrorNote text={busy.error} /> : null}
      <Button busy={busy} k="save-pin" variant="primary" onPress={save}>
        Save PIN
      </Button>
    </div>
  );
}

registerScreen("/settings/app-pin", AppPin);
