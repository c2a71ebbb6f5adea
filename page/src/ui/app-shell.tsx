// The screens bundle: the frame and every registered screen. The entry
// module loads it on first render.
import { render } from "preact";
import type { Bootstrap } from "../backend/backend";
import { Frame } from "./frame";
import { installDialogs } from "./helpers";
import { Page } from "./hooks";
import { Router } from "./router";
import { startFullPageServices } from "./registry";
import "../screens";

export function mountPage(el: HTMLElement, boot: Bootstrap, router: Router, popup: boolean): void {
  installDialogs(boot);
  if (!popup) startFullPageServices(boot);
  render(
    <Page.Provider value={{ boot, router, popup }}>
      <Frame />
    </Page.Provider>,
    el,
  );
}

export { Router };
