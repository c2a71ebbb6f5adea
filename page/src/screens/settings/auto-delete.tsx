// How old a transfer record gets before the history forgets it.
import { usePage, useStore } from "../../ui/hooks";
import { registerScreen } from "../../ui/registry";
import { AUTO_DELETE_CHOICES, Choices } from "./shared";

function AutoDelete() {
  const { boot } = usePage();
  const settings = useStore(boot.stores.settings);
  return (
    <Choices screen="auto-delete" caption="SECURITY · DATA" title="Auto-delete history"
      lead="Forget the record of a transfer once it is this old. Received files are never deleted — only the list of what was sent and received."
      choices={AUTO_DELETE_CHOICES} value={settings.autoDeleteDays} apply={(v) => boot.backend.actions.updateSettings({ autoDeleteDays: v })} />
  );
}

registerScreen("/settings/auto-delete", AutoDelete);
