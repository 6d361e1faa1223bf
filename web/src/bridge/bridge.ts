// The page's one way to the native side: the shell's bridge. Test builds put the fake (fake.ts)
// in its place when there is no shell (testShell.ts); the shipped page has no other. Nothing else
// in the page touches the shell's window globals.
import type { ArgsOf, CommandName, EventName, Events, ReplyOf } from './contract';

export type Unlisten = () => void;

export interface BridgeEvent<E extends EventName> {
  event: E;
  id: number;
  payload: Events[E];
}

export interface Bridge {
  invoke<C extends CommandName>(name: C, args: ArgsOf<C>): Promise<ReplyOf<C>>;
  listen<E extends EventName>(name: E, handler: (event: BridgeEvent<E>) => void): Promise<Unlisten>;
  convertFileSrc(path: string): string;
}

interface ShellBridge {
  invoke(name: string, args: unknown): Promise<unknown>;
  listen(name: string, handler: (event: unknown) => void): Promise<Unlisten>;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __PAIRWICK__?: ShellBridge;
  }
}

function nativeBridge(shell: ShellBridge): Bridge {
  return {
    invoke: (name, args) => shell.invoke(name, args) as Promise<never>,
    listen: (name, handler) => shell.listen(name, handler as (event: unknown) => void),
    convertFileSrc: (path) => shell.convertFileSrc(path),
  };
}

export const kShellMissing =
  "The shell's bridge (window.__PAIRWICK__) is missing: the page runs in the app's window only.";

let current: Bridge | null = null;
let standIn: (() => Bridge) | null = null;

export function bridge(): Bridge {
  if (current === null) {
    const shell = typeof window !== 'undefined' ? window.__PAIRWICK__ : undefined;
    if (shell) current = nativeBridge(shell);
    else if (standIn !== null) current = standIn();
    else throw new Error(kShellMissing);
  }
  return current;
}

// Tests put their own bridge in place.
export function setBridgeForTests(next: Bridge | null): void {
  current = next;
}

// Test builds: the bridge made when there is no shell.
export function setStandInForTests(make: (() => Bridge) | null): void {
  standIn = make;
}

export function invoke<C extends CommandName>(name: C, args: ArgsOf<C>): Promise<ReplyOf<C>> {
  return bridge().invoke(name, args);
}

export function listen<E extends EventName>(name: E, handler: (event: BridgeEvent<E>) => void): Promise<Unlisten> {
  return bridge().listen(name, handler);
}

export function convertFileSrc(path: string): string {
  return bridge().convertFileSrc(path);
}
