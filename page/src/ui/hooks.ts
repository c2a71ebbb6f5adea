// Hooks that re-render a component when a store changes.
import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { Bootstrap } from "../backend/backend";
import type { Store } from "../backend/store";
import type { Router } from "./router";

export function useStore<T>(store: Store<T>): T {
  const [value, setValue] = useState(() => store.get());
  useEffect(() => {
    setValue(store.get());
    return store.subscribe((v) => setValue(() => v));
  }, [store]);
  return value;
}

export interface PageContext {
  boot: Bootstrap;
  router: Router;
  popup: boolean;
}

export const Page = createContext<PageContext | null>(null);

export function usePage(): PageContext {
  const ctx = useContext(Page);
  if (!ctx) throw new Error("usePage outside the page");
  return ctx;
}

export function useWindowWidth(): number {
  const [w, setW] = useState(() => window.innerWidth);
  useEffect(() => {
    const f = () => setW(window.innerWidth);
    window.addEventListener("resize", f);
    return () => window.removeEventListener("resize", f);
  }, []);
  return w;
}
