// The built page in Debian's Chromium with the fake bridge: a loopback file server for the build
// output, a browser per test file, and a page whose fake handlers the test writes.
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, inject } from 'vitest';

const kTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

// The page tests' own build, with the fake bridge (build.ts).
export function distDir(): string {
  return inject('testDist');
}

// The shipped build: the application's (PAIRWICK_WEB_DIST), or npm run build's.
export function shippedDir(): string {
  const dir = resolve(process.env.PAIRWICK_WEB_DIST ?? fileURLToPath(new URL('../../dist', import.meta.url)));
  if (!existsSync(join(dir, 'index.html'))) throw new Error(`no built page in ${dir}: run npm run build`);
  return dir;
}

// Answers a request itself, or gives false to leave it to the page's files.
export type ExtraRoute = (request: IncomingMessage, response: ServerResponse) => boolean;

export async function serve(dir: string, extra?: ExtraRoute): Promise<{ server: Server; origin: string }> {
  const server = createServer((request, response) => {
    if (extra?.(request, response)) return;
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    const file = normalize(join(dir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': kTypes[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.PAIRWICK_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu'],
  });
}

export interface PageOptions {
  // Source of a function expression that returns the fake's handlers; it runs in the page.
  handlers?: string;
  storage?: Record<string, string>;
  languages?: string[];
  storageThrows?: boolean;
}

export interface OpenPage {
  context: BrowserContext;
  page: Page;
  // Requests to anything but the page's own server.
  outside: string[];
}

export async function openPage(browser: Browser, origin: string, options: PageOptions = {}): Promise<OpenPage> {
  const context = await browser.newContext();
  const outside: string[] = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`)) return route.continue();
    outside.push(url);
    return route.abort();
  });
  const setup = `
    (() => {
      const storage = ${JSON.stringify(options.storage ?? {})};
      if (${options.storageThrows === true}) {
        Object.defineProperty(window, 'localStorage', { get() { throw new Error('storage denied'); } });
      } else if (!sessionStorage.getItem('__seeded')) {
        sessionStorage.setItem('__seeded', '1');
        for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
      }
      const languages = ${JSON.stringify(options.languages ?? null)};
      if (languages) {
        Object.defineProperty(Navigator.prototype, 'languages', { get: () => languages });
        Object.defineProperty(Navigator.prototype, 'language', { get: () => languages[0] });
      }
      window.__PAIRWICK_FAKE__ = { strict: true, handlers: (${options.handlers ?? '() => ({})'})() };
    })();`;
  await context.addInitScript({ content: setup });
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  await page.waitForSelector('.app-header');
  return { context, page, outside };
}

// The calls the fake recorded, by name.
// For one test file: serves the built page and opens one browser before its tests, closes both
// after them, and gives back the opener of a page with the fake bridge.
export function useBuiltPage(extra?: ExtraRoute): (options?: PageOptions) => Promise<OpenPage> {
  let browser: Browser | undefined;
  let server: Server | undefined;
  let origin = '';
  beforeAll(async () => {
    ({ server, origin } = await serve(distDir(), extra));
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    server?.close();
  });
  return (options) => openPage(browser!, origin, options);
}

export async function callsOf(page: Page, name: string): Promise<Record<string, unknown>[]> {
  return page.evaluate(
    (wanted) => (window.__PAIRWICK_FAKE__?.calls ?? []).filter((call) => call.name === wanted).map((call) => call.args),
    name,
  );
}

export async function emit(page: Page, event: string, payload: unknown): Promise<number> {
  return page.evaluate(([name, body]) => window.__PAIRWICK_FAKE__?.emit?.(name as string, body) ?? 0, [
    event,
    payload,
  ] as const);
}

export async function toasts(page: Page): Promise<string[]> {
  return page.locator('.toast .toast-text').allTextContents();
}

// The page's timers and clock under the test's control from here on: nothing moves but what
// runFor moves, however slowly the test itself runs.
export async function holdClock(page: Page): Promise<void> {
  await page.clock.install();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}
