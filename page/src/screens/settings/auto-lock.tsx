// How long the app stays open after the user leaves it.
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { Choices } from "./shared";

export const AUTO_LOCK_CHOICES: readonly [string, number][] = [
  ["When I leave the app", 0], ["After 1 minute", 1], ["After 5 minutes", 5], ["After 15 minutes", 15], ["After 1 hour", 60],
  ["After 24 hours", 1440],
];

function AutoLock() {
  const { boot } = usePage();
  const settings = useStore(boot.stores.settings);
  return (
    <Choices screen="auto-lock" caption="SECURITY · ACCESS" title="Auto-lock"
      lead="How long Pellun stays open after you leave it. Your PIN is required to unlock."
      extra="The countdown starts when you leave the app; come back within it and you are not asked again. On the desktop a window nobody has touched for that long also locks. A transfer already running keeps going while the app is locked."
      choices={AUTO_LOCK_CHOICES} value={settings.autoLockMinutes} apply={(v) => boot.backend.actions.updateSettings({ autoLockMinutes: v })} />
  );
}

registerScreen("/settings/auto-lock", AutoLock);
