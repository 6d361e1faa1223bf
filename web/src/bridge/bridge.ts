// The page's one way to the native side. Two implementations: the shell's bridge in the real
// window, and the fake (fake.ts) that browser tests configure. Nothing else in the page touches
// the shell's window globals.
import type { ArgsOf, CommandName, EventName, Events, ReplyOf } from './contract';
import { createFakeBridge, type FakeSetup } from './fake';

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
    __PAIRWICK_FAKE__?: FakeSetup;
  }
}

function nativeBridge(shell: ShellBridge): Bridge {
  return {
    invoke: (name, args) => shell.invoke(name, args) as Promise<never>,
    listen: (name, handler) => shell.listen(name, handler as (event: unknown) => void),
    convertFileSrc: (path) => shell.convertFileSrc(path),
  };
}

let current: Bridge | null = null;

export function bridge(): Bridge {
  if (current === null) {
    const shell = typeof window !== 'undefined' ? window.__PAIRWICK__ : undefined;
    current = shell
      ? nativeBridge(shell)
      : createFakeBridge(typeof window !== 'undefined' ? window.__PAIRWICK_FAKE__ : undefined);
  }
  return current;
}

// Tests put their own bridge in place.
export function setBridgeForTests(next: Bridge | null): void {
  current = next;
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
