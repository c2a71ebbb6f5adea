// Observable values: the page's stores.

export type Listener<T> = (value: T) => void;

export interface Store<T> {
  get(): T;
  subscribe(listener: Listener<T>): () => void;
  /** Listeners run only when the new value is not the very same object. */
  set(value: T): void;
  update(fn: (old: T) => T): void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<Listener<T>>();
  const store: Store<T> = {
    get: () => value,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const l of [...listeners]) {
        try {
          l(value);
        } catch (e) {
          console.error("[newui-backend] store listener failed:", e);
        }
      }
    },
    update(fn) {
      store.set(fn(value));
    },
  };
  return store;
}
