// The built page with the fake bridge: start, settings, languages, log batching, the dialog.
import { describe, expect, it } from 'vitest';
import { callsOf, holdClock, toasts, useBuiltPage } from './harness';

const openPage = useBuiltPage();

describe('the page', () => {
  it('loads from its own files only and shows the product name in its own style', async () => {
    const { page, outside, context } = await openPage();
    await page.waitForLoadState('networkidle');
    await page.evaluate(() => document.fonts.ready);
    expect(outside).toEqual([]);
    expect(await page.title()).toBe('Pairwick');
    expect(await page.locator('.brand-title').textContent()).toBe('Pair');
    expect(await page.locator('.brand-subtitle').textContent()).toBe('wick');
    const header = await page.locator('.app-header').evaluate((element) => getComputedStyle(element).display);
    expect(header).toBe('flex');
    expect(await page.evaluate(() => document.fonts.check('16px Inter'))).toBe(true);
    await context.close();
  });

  it('sends 450 log lines as calls of 200, 200 and 50', async () => {
    const { page, context } = await openPage();
    // The page's clock: the third call is due 400 ms later, however slow the test runs.
    await holdClock(page);
    await page.evaluate(() => {
      for (let i = 0; i < 450; i += 1) window.dispatchEvent(new ErrorEvent('error', { message: `boom ${i}` }));
    });
    const sizes = async () =>
      (await callsOf(page, 'frontend_log')).map((args) => String(args.message).split('\n').length);
    expect(await sizes()).toEqual([200, 200]);
    await page.clock.runFor(399);
    expect(await sizes()).toEqual([200, 200]);
    await page.clock.runFor(1);
    expect(await sizes()).toEqual([200, 200, 50]);
    const first = String((await callsOf(page, 'frontend_log'))[0].message).split('\n')[0];
    expect(first).toMatch(/^\[JS-ERROR\] boom 0 @ /);
    await context.close();
  });

  it('reports unhandled rejections', async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => {
      void Promise.reject('lost answer');
    });
    // The report goes out as its own event: waited for, not given a fixed span.
    await expect
      .poll(async () => (await callsOf(page, 'frontend_log')).map((args) => args.message), { timeout: 60_000 })
      .toContain('[JS-UNHANDLED] lost answer');
    await context.close();
  });

  it.each([
    [{ nx_preset: 'custom', nx_threshold: '120' }, '99%', 'custom'],
    [{ nx_preset: 'custom', nx_threshold: 'abc' }, '85%', 'custom'],
    [{ nx_preset: 'strict', nx_threshold: '40' }, '95%', 'strict'],
  ])('stored %j shows %s', async (storage, shown, preset) => {
    const { page, context } = await openPage({ storage });
    expect(await page.getByTestId('threshold-value').textContent()).toBe(shown);
    expect(await page.locator(`[data-preset="${preset}"]`).getAttribute('aria-pressed')).toBe('true');
    await context.close();
  });

  it.each([
    [['de-AT', 'en-US'], 'Scan starten', 'de'],
    [['pt-BR'], 'Iniciar varredura', 'pt'],
    [['sv'], 'Start Scan', 'en'],
  ])('preferred languages %j give %s', async (languages, startText, lang) => {
    const { page, context } = await openPage({ languages });
    expect(await page.locator('.btn-start').textContent()).toBe(startText);
    expect(await page.evaluate(() => document.documentElement.lang)).toBe(lang);
    await context.close();
  });

  it('keeps a chosen language and migrates the old key', async () => {
    const { page, context } = await openPage({ languages: ['en-US'], storage: { nx_lang: 'ru' } });
    expect(await page.locator('.btn-start').textContent()).toBe('Начать сканирование');
    expect(await page.evaluate(() => localStorage.getItem('nx_lang_pref'))).toBe('RU');
    await page.locator('.language-menu select').selectOption('JA');
    expect(await page.locator('.btn-start').textContent()).toBe('スキャン開始');
    await page.reload();
    await page.waitForSelector('.btn-start');
    expect(await page.locator('.btn-start').textContent()).toBe('スキャン開始');
    await context.close();
  });

  it('works when the storage throws', async () => {
    const { page, context } = await openPage({ storageThrows: true });
    expect(await page.locator('.btn-start').textContent()).toBe('Start Scan');
    await page.locator('[data-preset="semantic"]').click();
    expect(await page.getByTestId('threshold-value').textContent()).toBe('65%');
    await context.close();
  });

  it('announces a newer version once', async () => {
    const handlers = `() => ({ latest_version: () => '2.2.0' })`;
    const { page, context } = await openPage({ handlers });
    await page.waitForSelector('.toast');
    expect(await toasts(page)).toEqual(['Version 2.2.0 is available']);
    expect(await page.evaluate(() => localStorage.getItem('nx_update_seen'))).toBe('2.2.0');
    await page.reload();
    await page.waitForSelector('.btn-start');
    await page.waitForTimeout(300);
    expect(await toasts(page)).toEqual([]);
    await context.close();
  });

  it('asks before clearing the catalogue; Escape answers no and no button holds the focus', async () => {
    const { page, context } = await openPage({ handlers: `() => ({ clear_cache: () => null })` });
    await page.locator('.btn-clear').click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('alertdialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await callsOf(page, 'clear_cache')).toEqual([]);
    await page.locator('.btn-clear').click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Confirm' }).click();
    await page.waitForSelector('.toast.success');
    expect(await callsOf(page, 'clear_cache')).toHaveLength(1);
    expect(await toasts(page)).toEqual(['Database cache cleared!']);
    await context.close();
  });
});
