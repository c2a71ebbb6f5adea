// The router: a tab plus a stack of screens.
import { createStore, type Store } from "../backend/store";
import { HOME_TAB, isTabPath, type TabPath } from "./routes";

export interface StackEntry {
  pathname: string;
  params: Record<string, unknown>;
}

export interface RouterState {
  tab: TabPath;
  stack: StackEntry[];
}

export type Target = string | { pathname: string; params?: Record<string, unknown> };

function entryOf(t: Target): StackEntry {
  return typeof t === "string" ? { pathname: t, params: {} } : { pathname: t.pathname, params: t.params ?? {} };
}

export function currentPath(s: RouterState): string {
  return s.stack.length > 0 ? s.stack[s.stack.length - 1].pathname : s.tab;
}

export function currentParams(s: RouterState): Record<string, unknown> {
  return s.stack.length > 0 ? s.stack[s.stack.length - 1].params : {};
}

export class Router {
  readonly state: Store<RouterState> = createStore<RouterState>({ tab: HOME_TAB, stack: [] });

  constructor(private readonly onNavigate: (path: string) => void = () => {}) {}

  private setState(next: RouterState): void {
    const before = currentPath(this.state.get());
    this.state.set(next);
    const after = currentPath(next);
    if (after !== before) this.onNavigate(after);
  }

  push(target: Target): void {
    const e = entryOf(target);
    const s = this.state.get();
    if (isTabPath(e.pathname)) this.setState({ tab: e.pathname, stack: [] });
    else this.setState({ tab: s.tab, stack: [...s.stack, e] });
  }

  replace(target: Target): void {
    const e = entryOf(target);
    const s = this.state.get();
    if (isTabPath(e.pathname)) this.setState({ tab: e.pathname, stack: [] });
    else this.setState({ tab: s.tab, stack: [...s.stack.slice(0, -1), e] });
  }

  back(): void {
    this.dismiss(1);
  }

  dismiss(n = 1): void {
    const s = this.state.get();
    if (s.stack.length === 0) return;
    this.setState({ tab: s.tab, stack: s.stack.slice(0, Math.max(0, s.stack.length - n)) });
  }

  dismissAll(): void {
    const s = this.state.get();
    if (s.stack.length > 0) this.setState({ tab: s.tab, stack: [] });
  }

  home(): void {
    this.push(HOME_TAB);
  }

  reset(): void {
    this.setState({ tab: HOME_TAB, stack: [] });
  }

  canGoBack(): boolean {
    return this.state.get().stack.length > 0;
  }

  path(): string {
    return currentPath(this.state.get());
  }

  params(): Record<string, unknown> {
    return currentParams(this.state.get());
  }
}
