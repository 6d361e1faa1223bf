// The bridge of browser tests: commands are answered by handlers the test installs (through
// window.__PAIRWICK_FAKE__ before the page loads), events are sent by the test. Every call is
// recorded. In development builds, and when the setup asks for it, calls are checked against the
// contract with the router's own texts.
import type { Bridge, BridgeEvent, Unlisten } from './bridge';
import { commandNotFound, kCommandKeys, missingKey, type CommandName, type EventName } from './contract';

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeCall {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

export interface FakeSetup {
  handlers?: Record<string, FakeHandler>;
  strict?: boolean;
  // Filled by the fake: what the test reads and drives.
  calls?: FakeCall[];
  emit?: (event: string, payload: unknown) => number;
  listenerCount?: (event: string) => number;
}

declare global {
  interface Window {
    __PAIRWICK_FAKE__?: FakeSetup;
  }
}

export function checkCall(name: string, args: unknown): string | null {
  if (!Object.prototype.hasOwnProperty.call(kCommandKeys, name)) return commandNotFound(name);
  const object = args !== null && typeof args === 'object' ? (args as Record<string, unknown>) : null;
  for (const key of kCommandKeys[name as CommandName]) {
    if (key.startsWith('?')) continue;
    if (object === null || !(key in object)) return missingKey(name, key);
  }
  return null;
}

export function createFakeBridge(setup: FakeSetup = {}): Bridge {
  const handlers = setup.handlers ?? {};
  const strict = setup.strict ?? import.meta.env.DEV;
  const calls: FakeCall[] = (setup.calls = setup.calls ?? []);
  const listeners = new Map<string, Map<number, (event: BridgeEvent<EventName>) => void>>();
  let nextId = 1;

  setup.emit = (event, payload) => {
    const forEvent = listeners.get(event);
    if (!forEvent) return 0;
    for (const [id, handler] of [...forEvent.entries()])
      handler({ event: event as EventName, id, payload } as BridgeEvent<EventName>);
    return forEvent.size;
  };
  setup.listenerCount = (event) => listeners.get(event)?.size ?? 0;

  return {
    invoke(name, args) {
      const record = (args ?? {}) as Record<string, unknown>;
      calls.push({ name, args: record, at: Date.now() });
      if (strict) {
        const refused = checkCall(name, args);
        if (refused !== null) return Promise.reject(refused);
      }
      const handler = handlers[name];
      if (!handler) return Promise.resolve(null as never);
      try {
        return Promise.resolve(handler(record)).catch((error: unknown) => {
          throw typeof error === 'string' ? error : String((error as Error)?.message ?? error);
        }) as Promise<never>;
      } catch (error) {
        return Promise.reject(typeof error === 'string' ? error : String((error as Error)?.message ?? error));
      }
    },
    listen(name, handler) {
      let forEvent = listeners.get(name);
      if (!forEvent) {
        forEvent = new Map();
        listeners.set(name, forEvent);
      }
      const id = nextId++;
      forEvent.set(id, handler as (event: BridgeEvent<EventName>) => void);
      const unlisten: Unlisten = () => {
        listeners.get(name)?.delete(id);
      };
      return Promise.resolve(unlisten);
    },
    convertFileSrc(path) {
      return `http://127.0.0.1:1/fake/asset/${encodeURIComponent(path)}`;
    },
  };
}
