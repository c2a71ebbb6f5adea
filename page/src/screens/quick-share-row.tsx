// The "End quick share" row of the compose, files, progress and quick-share screens.
import { useState } from "preact/hooks";
import { textWithCode } from "../errors/classify";
import { ErrorNote } from "../ui/helpers";
import { usePage, useStore } from "../ui/hooks";
import { quickShareSession, typedCodePeer } from "./common";

export function EndQuickShareRow() {
  const { boot, router } = usePage();
  const session = useStore(quickShareSession);
  const [error, setError] = useState<string | null>(null);
  if (!session) return null;
  return (
    <div>
      <button
        class="list-row"
        data-action="end-quick-share"
        onClick={async () => {
          try {
            await boot.backend.actions.endQuickShare();
            quickShareSession.set(null);
            typedCodePeer.set(null);
            router.reset();
          } catch (e) {
            setError(textWithCode(e));
          }
        }}
      >
        <span class="grow name">End quick share</span>
      </button>
      {error ? <ErrorNote text={error} /> : null}
    </div>
  );
}
