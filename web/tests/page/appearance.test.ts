// Appearance in the built page: the boot script's first paint, every palette's variables, the
// appearance dialog and the scales.
import type { Server } from 'node:http';
import { inflateSync } from 'node:zlib';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { distDir, holdClock, launchBrowser, openPage, serve, type PageOptions } from './harness';

let browser: Browser;
let server: Server;
let origin: string;

beforeAll(async () => {
  ({ server, origin } = await serve(distDir()));
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

const open = (options?: PageOptions) => openPage(browser, origin, options);

// The colour of the top-left pixel of a PNG screenshot. Whatever filter its first row uses, the
// first pixel's bytes are stored as they are.
function firstPixel(png: Buffer): string {
  const chunks: Buffer[] = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const rows = inflateSync(Buffer.concat(chunks));
  return '#' + [...rows.subarray(1, 4)].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

// The page as it first paints: its style sheet has arrived, its module is held back.
async function firstPaint(storage: Record<string, string>): Promise<{ pixel: string; theme: string | null }> {
  const context = await browser.newContext();
  await context.addInitScript({
    content: `for (const [key, value] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(key, value);`,
  });
  let release = () => {};
  const held = new Promise<void>((done) => (release = done));
  await context.route(/\/assets\/index-[^/]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  const page = await context.newPage();
  await page.goto(`${origin}/`, { waitUntil: 'commit' });
  await page.waitForFunction(() =>
    [...document.styleSheets].some((sheet) => {
      try {
        return sheet.cssRules.length > 50;
      } catch {
        return false;
      }
    }),
  );
  const mounted = await page.evaluate(() => document.getElementById('root')?.childElementCount ?? -1);
  expect(mounted).toBe(0);
  const pixel = firstPixel(await page.screenshot({ clip: { x: 700, y: 500, width: 1, height: 1 } }));
  const theme = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  release();
  await page.waitForSelector('.app-header');
  await context.close();
  return { pixel, theme };
}

describe('the first paint', () => {
  it('is already in the stored dark theme before the application runs', async () => {
    const stored = { nx_boot_theme: 'dark-midnight', nx_pv_mode: 'dark', nx_pv_pref_dark: 'dark-midnight' };
    expect(await firstPaint(stored)).toEqual({ pixel: '#1a1b26', theme: 'dark-midnight' });
    // Without a stored theme the same moment shows the light default.
    expect(await firstPaint({})).toEqual({ pixel: '#f4f5f7', theme: null });
  });
});

// The main values of the palettes: bg-primary, bg-secondary, bg-tertiary, text-primary,
// text-secondary, accent, border.
const kPalettes: Record<string, string> = {
  'light-slate': '#f4f5f7 #ffffff #eef1f4 #1f2329 #5c626a #4c5699 #d1d5db',
  'dark-slate': '#0f1013 #17181c #1f2126 #f2f3f5 #949ba4 #858bba #26282e',
  'oled-slate': '#000000 #080808 #101010 #f2f3f5 #949ba4 #858bba #1c1c1c',
  'light-nord': '#eceff4 #ffffff #e5e9f0 #2e3440 #4c566a #4b678a #d8dee9',
  'dark-nord': '#2e3440 #2b303b #3b4252 #eceff4 #d8dee9 #9fb5ce #3b4252',
  'oled-nord': '#000000 #06080a #0c1014 #eceff4 #d8dee9 #9fb5ce #1c222c',
  'light-midnight': '#f0f4fe #ffffff #e6edf9 #1a1b26 #565f89 #2e5bdc #c9d4eb',
  'dark-midnight': '#1a1b26 #16161e #24283b #c0caf5 #a9b1d6 #3060e8 #2a2e42',
  'oled-midnight': '#000000 #05060a #0a0c14 #c0caf5 #a9b1d6 #3060e8 #181c2c',
  'light-dracula': '#f6f3fc #ffffff #ece6f7 #282a36 #6272a4 #8d41cb #e1d4f0',
  'dark-dracula': '#282a36 #21222c #343746 #f8f8f2 #c4c6d4 #c090e7 #3a3d4d',
  'oled-dracula': '#000000 #08080b #101015 #f8f8f2 #c4c6d4 #c090e7 #222230',
  'light-sepia': '#fcfaf2 #ffffff #f4ecd8 #433422 #7c6853 #a0522d #e8dcbf',
  'dark-sepia': '#1e1b18 #272320 #352f2b #efebe4 #aaa399 #e6bba6 #352f2b',
  'oled-sepia': '#000000 #090807 #12100e #efebe4 #aaa399 #e6bba6 #22120e',
  'light-evergreen': '#f1f7f4 #ffffff #e3eee9 #1c2e24 #496356 #2d6a4f #d5e5dd',
  'dark-evergreen': '#0f1a14 #15241b #1d3326 #e2e8e6 #a3b5b0 #87ceab #1c2e24',
  'oled-evergreen': '#000000 #040806 #08100c #e2e8e6 #a3b5b0 #87ceab #15241c',
  'light-amber': '#fffdf5 #ffffff #fcf6e3 #3d321d #75623f #be4c00 #f5eac2',
  'dark-amber': '#1a130f #241b15 #33261d #fdf5f0 #b8a69d #f59e0b #2e231d',
  'oled-amber': '#000000 #0a0604 #140c08 #fdf5f0 #b8a69d #f59e0b #2c1b12',
  'light-sakura': '#fff0f5 #ffffff #ffe4e1 #5c2c3a #8c5364 #9c5169 #ffd1dc',
  'dark-sakura': '#1f1619 #281c20 #36272b #ffd1dc #c59fa9 #f583bf #463339',
  'oled-sakura': '#000000 #080506 #120d0f #ffd1dc #c59fa9 #f583bf #23181c',
  'light-sage': '#f2f1ec #ffffff #e9e7e0 #3a362e #6f6a5f #75894d #d7d4ca',
  'dark-sage': '#1e1d1a #292825 #36332f #eceae5 #a8a49b #8da05f #45423c',
  'oled-sage': '#000000 #0a0908 #131210 #eceae5 #a8a49b #8da05f #201e1b',
  'light-heron': '#f4f5f7 #ffffff #fafafb #09090b #52525b #2563eb #e4e4e7',
  'dark-heron': '#0b0b0e #16161a #111114 #f4f4f5 #a1a1aa #3b82f6 rgba(255,255,255,0.08)',
  'oled-heron': '#000000 #0a0a0d #121216 #f4f4f5 #a1a1aa #3b82f6 rgba(255,255,255,0.09)',
};

interface PaletteReport {
  themes: string[];
  checked: string[];
  unset: string[];
  unknownUnset: number;
  // Main values that differ from the table, as "theme variable: value".
  mismatched: string[];
}

// Every colour variable the page's style sheets read (and every variable the default palette
// sets), checked under each palette: the default palette's values are replaced by a marker
// first, so a variable a palette forgot shows the marker.
async function paletteReport(page: Page): Promise<PaletteReport> {
  return page.evaluate((table) => {
    const kMarker = 'rgb(1, 2, 3)';
    const rules: CSSStyleRule[] = [];
    const walk = (list: CSSRuleList) => {
      for (const rule of [...list]) {
        if (rule instanceof CSSStyleRule) rules.push(rule);
        if ('cssRules' in rule) walk((rule as CSSGroupingRule).cssRules);
      }
    };
    for (const sheet of [...document.styleSheets]) walk(sheet.cssRules);
    const read = new Set<string>();
    for (const rule of rules) for (const match of rule.cssText.matchAll(/var\(\s*(--[\w-]+)/g)) read.add(match[1]);

    const root = document.documentElement;
    root.removeAttribute('data-theme');
    root.removeAttribute('style');
    const value = (name: string) => getComputedStyle(root).getPropertyValue(name).trim();
    const isColour = (name: string) => value(name) !== '' && CSS.supports('color', value(name));
    const palettes = rules.filter((rule) => /^:root\[data-theme=["'][\w-]+["']\]$/.test(rule.selectorText));
    const themes = palettes.map((rule) => /["']([\w-]+)["']/.exec(rule.selectorText)![1]);
    // Every variable the themed rules set: the palettes' own and those one mode's themes share.
    const themed = rules.filter((rule) => rule.selectorText.startsWith(':root[data-theme'));
    const paletteNames = new Set(themed.flatMap((rule) => [...rule.style].filter((name) => name.startsWith('--'))));
    if (!rules.some((rule) => rule.selectorText === ':root' && rule.style.getPropertyValue('--bg-primary')))
      throw new Error('no default palette');
    // What the root holds without a theme (the default palette, and any colour set there
    // outside the palettes) gets the marker; names for palette colours (var(...)) resolve through
    // the palette. The build's own --lightningcss-* helpers of color-scheme are not colours.
    const defaults = rules.filter((rule) => rule.selectorText === ':root');
    const marked: [CSSStyleRule, string][] = defaults.flatMap((rule) =>
      [...rule.style]
        .filter((name) => name.startsWith('--') && !name.startsWith('--lightningcss-'))
        .filter(
          (name) => paletteNames.has(name) || (isColour(name) && !rule.style.getPropertyValue(name).includes('var(')),
        )
        .map((name): [CSSStyleRule, string] => [rule, name]),
    );
    const checked = [...new Set([...[...read].filter(isColour), ...marked.map(([, name]) => name)])].sort();
    for (const [rule, name] of marked) rule.style.setProperty(name, kMarker);
    const unset: string[] = [];
    const mismatched: string[] = [];
    const mains = ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--text-primary', '--text-secondary'];
    mains.push('--accent', '--border-color');
    // Colours compared as the engine computes them: the build writes them in its shortest form.
    const probe = document.createElement('i');
    document.body.append(probe);
    const computed = (colour: string) => {
      probe.style.color = colour;
      return getComputedStyle(probe).color;
    };
    for (const theme of themes) {
      root.setAttribute('data-theme', theme);
      for (const name of checked) if (value(name) === kMarker || value(name) === '') unset.push(`${theme} ${name}`);
      const wanted = table[theme]?.split(' ');
      mains.forEach((name, index) => {
        if (wanted && computed(value(name)) !== computed(wanted[index]))
          mismatched.push(`${theme} ${name}: ${value(name)}`);
      });
    }
    probe.remove();
    // The check itself: an id without a palette leaves every variable at the marker.
    root.setAttribute('data-theme', 'nowhere');
    const unknownUnset = checked.filter((name) => value(name) === kMarker || value(name) === '').length;
    return { themes, checked, unset, unknownUnset, mismatched };
  }, kPalettes);
}

describe('the palettes', () => {
  it('each of them sets every colour variable the style sheets read', async () => {
    const { page, context } = await open();
    const report = await paletteReport(page);
    expect(report.themes).toEqual(expect.arrayContaining(Object.keys(kPalettes)));
    for (const family of ['terra', 'indigo'])
      expect(report.themes).toEqual(expect.arrayContaining([`light-${family}`, `dark-${family}`, `oled-${family}`]));
    expect(report.checked).toEqual(
      expect.arrayContaining(['--bg', '--panel', '--text', '--muted', '--border', '--accent', '--shadow', '--ref-bg']),
    );
    expect(report.unset).toEqual([]);
    expect(report.mismatched).toEqual([]);
    expect(report.unknownUnset).toBe(report.checked.length);
    await context.close();
  });
});

const root = (page: Page, script: string) =>
  page.evaluate((body) => new Function('root', body)(document.documentElement), script);

async function openDialog(page: Page) {
  await page.getByTestId('theme-button').click();
  await page.getByRole('dialog').waitFor();
}

describe('the appearance dialog', () => {
  it('switches themes by swatch, mode and OLED, and keeps them across a reload', async () => {
    const { page, context } = await open();
    expect(await page.getByTestId('theme-button').textContent()).toBe('Daylight');
    await openDialog(page);
    await page.locator('[data-swatch="dark-nord"]').click();
    expect(await root(page, "return root.getAttribute('data-theme')")).toBe('dark-nord');
    expect(await page.getByTestId('theme-active').textContent()).toBe('Active theme: Nord Dark');
    await page.getByTestId('theme-oled').check();
    expect(await root(page, "return root.getAttribute('data-theme')")).toBe('oled-nord');
    expect(await page.locator('[data-pref="dark"]').textContent()).toBe('OLED Nord (OLED)✓ Active');
    expect(await page.locator('[data-pref="light"]').textContent()).toBe('DaylightSaved');
    await page.locator('[data-mode="light"]').click();
    expect(await root(page, "return root.getAttribute('data-theme')")).toBe('light-slate');
    await page.locator('[data-mode="dark"]').click();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    const stored = await page.evaluate(() =>
      ['nx_pv_mode', 'nx_pv_pref_dark', 'nx_pv_oled', 'nx_boot_theme'].map((key) => localStorage.getItem(key)),
    );
    expect(stored).toEqual(['dark', 'dark-nord', '1', 'oled-nord']);
    await page.reload();
    await page.waitForSelector('.app-header');
    expect(await root(page, "return root.getAttribute('data-theme')")).toBe('oled-nord');
    expect(await page.getByTestId('theme-button').textContent()).toBe('OLED Nord');
    await context.close();
  });

  it('keeps the custom accent and background in effect across a restart, an odd background as dark', async () => {
    const { page, context } = await open({ storage: { nx_pv_mode: 'light' } });
    await openDialog(page);
    await page.locator('[data-theme-tab="custom"]').click();
    await page.locator('[data-accent="#22c55e"]').click();
    // Light grey, yet none of the twelve shades: a dark background.
    await page.getByTestId('theme-background-text').fill('#eeeeee');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    const shown = `return [root.style.getPropertyValue('--accent'), root.style.getPropertyValue('--bg-primary'),
      root.getAttribute('data-theme-color-type')]`;
    expect(await root(page, shown)).toEqual(['#22c55e', '#eeeeee', 'dark']);
    await page.reload();
    await page.waitForSelector('.app-header');
    expect(await root(page, shown)).toEqual(['#22c55e', '#eeeeee', 'dark']);
    await context.close();
  });

  it('edits, saves, copies, imports and applies custom styles with their messages', async () => {
    const { page, context } = await open({ storage: { nx_pv_mode: 'dark' } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await openDialog(page);
    await page.locator('[data-theme-tab="custom"]').click();
    await page.locator('[data-accent="#22c55e"]').click();
    await page.locator('[data-background="dark"]').click();
    await page.locator('[data-shade="#1a1b26"]').click();
    const applied = await root(
      page,
      `return [root.style.getPropertyValue('--accent'), root.style.getPropertyValue('--bg-secondary'),
        root.getAttribute('data-theme-color-type'), getComputedStyle(document.body).backgroundColor]`,
    );
    expect(applied).toEqual(['#22c55e', '#23242e', 'dark', 'rgb(26, 27, 38)']);
    expect(await page.getByTestId('theme-active').textContent()).toBe('Active theme: Slate · custom style «Мой стиль»');

    // A light shade picked in "Dark" makes the background light.
    await page.locator('[data-shade="#1a130f"]').waitFor();
    await page.getByTestId('theme-background-text').fill('#fcfaf2');
    expect(await page.locator('[data-background="light"]').getAttribute('aria-pressed')).toBe('true');
    expect(await root(page, "return root.getAttribute('data-theme-color-type')")).toBe('light');
    // Text that is no colour is not taken and gives way to the style's colour when left.
    await page.getByTestId('theme-accent-text').fill('url(x)');
    await page.getByTestId('theme-name').click();
    expect(await page.getByTestId('theme-accent-text').inputValue()).toBe('#22c55e');

    await page.getByTestId('theme-name').fill('Paper');
    await page.locator('[data-action="save"]').click();
    expect(await page.locator('.theme-message.success').textContent()).toBe(
      "Style saved as Light — 'Apply' will add it to the status",
    );
    await page.getByTestId('theme-name').fill(' PAPER ');
    await page.locator('[data-action="save"]').click();
    expect(await page.locator('.theme-message.error').textContent()).toBe(
      "Style 'PAPER' already exists — choose another name",
    );

    await page.locator('[data-preset-name="Paper"] [data-action="copy"]').click();
    const code = 'NXT-dark_slate-22c55e-L-fcfaf2-L';
    expect(await page.getByTestId('theme-code').inputValue()).toBe(code);
    expect(await page.locator('.theme-message').textContent()).toBe(`Style code copied: ${code}`);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(code);
    await page.locator('[data-action="import"]').click();
    expect(await page.locator('.theme-message').textContent()).toBe('Style imported');
    await page.getByTestId('theme-code').fill('NXT-sepia');
    await page.locator('[data-action="import"]').click();
    expect(await page.locator('.theme-message.error').textContent()).toBe('Invalid NXT code format');
    await page.getByTestId('theme-code').fill('NXT-dark_slate-url(x)-D-none-D');
    await page.locator('[data-action="import"]').click();
    expect(await page.locator('.theme-message.error').textContent()).toBe('Invalid NXT code format');

    const library = await page.evaluate(() => JSON.parse(localStorage.getItem('nx_pv_presets') ?? '[]'));
    expect(library.map((preset: { name: string }) => preset.name)).toEqual(['Paper', 'Import Slate']);

    // Applying fills the light slot, and the mode follows it.
    await page.locator('[data-preset-name="Import Slate"] [data-action="apply"]').click();
    expect(await page.locator('[data-preset-name="Import Slate"] [data-action="apply"]').textContent()).toBe(
      '✓ Applied',
    );
    expect(await page.locator('[data-mode="light"]').getAttribute('aria-pressed')).toBe('true');
    expect(await page.locator('[data-slot="light"] .theme-slot-name').textContent()).toBe('Custom style: Import Slate');
    const slot = await page.evaluate(() => JSON.parse(localStorage.getItem('nx_pv_custom_light') ?? 'null'));
    expect(slot).toEqual({ name: 'Import Slate', accent: '#22c55e', bgType: 'light', bgColor: '#fcfaf2' });

    // Messages stay 4 s.
    await holdClock(page);
    await page.locator('[data-preset-name="Paper"] [data-action="apply"]').click();
    await page.clock.runFor(3900);
    expect(await page.locator('.theme-message').count()).toBe(1);
    await page.clock.runFor(200);
    await page.locator('.theme-message').waitFor({ state: 'detached', timeout: 30_000 });

    await page.mouse.click(5, 5);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    expect(await page.getByTestId('theme-button').textContent()).toBe('Paper');
    await context.close();
  });

  it('scales the interface and the text, and lays out by the scaled width', async () => {
    const { page, context } = await open({ storage: { nx_zoom: '333', nx_font_scale: 'abc' } });
    await page.setViewportSize({ width: 1200, height: 800 });
    await openDialog(page);
    expect(await page.getByTestId('scale-ui').textContent()).toBe('300%');
    expect(await page.getByTestId('scale-font').textContent()).toBe('100%');
    const layout = () =>
      page.evaluate(() => {
        const app = document.querySelector('.app') as HTMLElement;
        const style = getComputedStyle(document.documentElement);
        return [
          style.getPropertyValue('--ui-scale'),
          style.getPropertyValue('--font-scale'),
          app.style.getPropertyValue('--effective-w'),
          [...app.classList].filter((name) => name.startsWith('layout-')).join(' '),
          getComputedStyle(document.body).fontSize,
        ];
      });
    expect(await layout()).toEqual(['3', '1', '400px', 'layout-narrow layout-compact layout-mini', '14px']);
    await page.locator('[data-scale="ui"] [data-step="150"]').click();
    await page.locator('[data-scale="font"] [data-step="140"]').click();
    expect(await layout()).toEqual(['1.5', '1.4', '800px', 'layout-narrow', '19.6px']);
    await page.setViewportSize({ width: 1500, height: 800 });
    await page.waitForFunction(() => !document.querySelector('.app')!.classList.contains('layout-narrow'));
    expect((await layout())[2]).toBe('1000px');
    const stored = await page.evaluate(() => [localStorage.getItem('nx_zoom'), localStorage.getItem('nx_font_scale')]);
    expect(stored).toEqual(['150', '140']);
    await context.close();
  });
});
