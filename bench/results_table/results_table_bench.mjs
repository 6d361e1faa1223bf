// The results table's speed in Debian's Chromium with the fake bridge: from the scan's reply to the
// table's first paint at 1,000, 10,000 and 30,000 groups of three files, and at 30,000 groups a
// search keystroke, a mark toggle, "Auto-select" and the application of a 5,000-path result, each
// to the next painted frame. Every figure is the median of its runs, with the slowest beside it.
//   bench_results_table [--runs N]
import { createReadStream, existsSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';

const dist = process.env.PAIRWICK_WEB_DIST;
const web = process.env.PAIRWICK_WEB;
if (!dist || !existsSync(join(dist, 'index.html')) || !web) {
  console.error('bench_results_table: PAIRWICK_WEB_DIST must name a built page and PAIRWICK_WEB the web folder');
  process.exit(2);
}
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');
const runsAt = process.argv.indexOf('--runs');
const runs = runsAt > 0 ? Math.max(1, Number(process.argv[runsAt + 1]) || 3) : 3;

const kTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};
const server = createServer((request, response) => {
  const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
  const file = normalize(join(dist, path === '/' ? 'index.html' : path));
  if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) return response.writeHead(404).end();
  response.writeHead(200, {
    'Content-Type': kTypes[extname(file)] ?? 'application/octet-stream',
  });
  createReadStream(file).pipe(response);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${server.address().port}`;

// The fake bridge: a library of N groups of three photos, built before the scan is asked for; the
// reply time is taken as the handler answers. Moves answer the first 5,000 paths processed.
const setup = (groups) => `
  (() => {
    const file = (path, size) => ({ path, size, mtime: 1, phash: null, resolution: '100x100', duration: 0,
      codec: 'jpeg', sharpness: 0, fps: 0, last_scan: 0, similarity: 0.97 });
    const library = [];
    for (let i = 1; i <= ${groups}; i += 1)
      library.push({ id: i - 1, files: [file('/lib/g' + i + '/a' + i + '.jpg', 3000),
        file('/lib/g' + i + '/b' + i + '.jpg', 2000), file('/lib/g' + i + '/c' + i + '.jpg', 1000)] });
    const reply = (value) => { window.__replyAt = performance.now(); return value; };
    window.__PAIRWICK_FAKE__ = { strict: false, handlers: {
      start_scan: () => reply(library),
      select_folder: () => '/dest',
      move_files: ({ files }) => reply({ processed: files.slice(0, 5000), failed: [] }),
    } };
  })();`;

// Resolves with the time of the first frame whose rendering starts once `ready()` holds: the
// frame that paints the change.
const kPaintAfter = `(ready) => new Promise((done) => {
  const check = () => (ready() ? done(performance.now()) : requestAnimationFrame(check));
  requestAnimationFrame(check);
})`;

const browser = await chromium.launch({
  executablePath: process.env.PAIRWICK_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});

async function openWith(groups) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 900 },
  });
  await context.addInitScript({ content: setup(groups) });
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  await page.waitForSelector('.app-header');
  await page.evaluate(`window.__paintAfter = ${kPaintAfter}`);
  return { context, page };
}

// Starts the scan and gives back the milliseconds from its reply to the table's first paint.
async function scanToPaint(page) {
  await page.locator('#folder-a').fill('/lib');
  const painted = page.evaluate(() => window.__paintAfter(() => document.querySelector('.group-row') !== null));
  await page.locator('.btn-start').click();
  const at = await painted;
  return at - (await page.evaluate(() => window.__replyAt));
}

// Runs `act` in the page: the milliseconds `act` took (the page's own work: React renders a
// click's change before the click returns) and those to the frame that paints it.
function timed(page, act, ready) {
  return page.evaluate(
    ([actText, readyText]) => {
      const act = new Function(actText);
      const ready = new Function(`return (${readyText})`);
      const painted = window.__paintAfter(ready);
      const start = performance.now();
      act();
      const work = performance.now() - start;
      return painted.then((at) => ({ work, frame: at - start }));
    },
    [act, ready],
  );
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const line = (label, values, goal) => {
  if (typeof values[0] === 'object') {
    line(
      `${label}, work`,
      values.map((value) => value.work),
      goal,
    );
    line(
      `${label}, to its frame`,
      values.map((value) => value.frame),
    );
    return;
  }
  console.log(
    `${label.padEnd(56)} ${median(values).toFixed(1).padStart(8)} ms   slowest ${Math.max(...values)
      .toFixed(1)
      .padStart(8)} ms   (${values.length} runs${goal ? `, goal under ${goal} ms` : ''})`,
  );
};

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`load average before: ${load()}`);
console.log(`Chromium ${browser.version()}, fake bridge, viewport 1280x900`);

for (const groups of [1000, 10000, 30000]) {
  const times = [];
  for (let run = 0; run < runs; run += 1) {
    const { context, page } = await openWith(groups);
    times.push(await scanToPaint(page));
    await context.close();
  }
  line(`reply to first paint, ${groups} groups`, times, groups === 30000 ? 1000 : undefined);
}

{
  const { context, page } = await openWith(30000);
  await scanToPaint(page);
  // Search: each keystroke of "g29999/" in the box, to the paint of its filtered table.
  const typed = 'g29999/';
  const search = [];
  await page.getByTestId('search').focus();
  for (let i = 1; i <= typed.length; i += 1) {
    const text = typed.slice(0, i);
    search.push(
      await timed(
        page,
        `const box = document.querySelector('[data-testid=search]');
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, ${JSON.stringify(text)});
         box.dispatchEvent(new Event('input', { bubbles: true }));`,
        `() => document.querySelector('[data-testid=search]').value === ${JSON.stringify(text)}`,
      ),
    );
  }
  line('search keystroke to paint, 30000 groups', search, 100);
  const shown = await page.getByTestId('group-count').textContent();
  if (shown !== '1 / 30000 groups') throw new Error(`the search showed ${shown}`);
  await page.getByTestId('search').fill('');
  await page.locator('.group-row').first().waitFor();

  // Mark toggle: a file's checkbox, on and off, to the paint of its row.
  const marks = [];
  for (let i = 0; i < Math.max(20, runs); i += 1) {
    const marked = i % 2 === 0;
    marks.push(
      await timed(
        page,
        `document.querySelector('.file-row[data-path="/lib/g2/b2.jpg"] .mark-box').click();`,
        `() => document.querySelector('.file-row[data-path="/lib/g2/b2.jpg"]').classList.contains('marked-delete') === ${marked}`,
      ),
    );
  }
  line('mark toggle to paint, 30000 groups', marks, 16);

  // "Auto-select" over every group: 60,000 marks. The keys go to the table, not the search box.
  await page.evaluate(() => document.activeElement.blur());
  const auto = [];
  for (let i = 0; i < runs; i += 1) {
    await page.keyboard.press('Control+d');
    await page.waitForFunction(() => document.querySelectorAll('.marked-delete').length === 0);
    auto.push(
      await timed(
        page,
        `document.querySelector('.btn-auto-select').click();`,
        `() => document.querySelector('[data-testid=to-delete]').textContent !== '0 B'`,
      ),
    );
  }
  line('"Auto-select" to paint, 30000 groups', auto);
  await context.close();
}

{
  // A move that processed 5,000 of the marked files: from the reply to the paint of the groups left.
  const apply = [];
  for (let run = 0; run < runs; run += 1) {
    const { context, page } = await openWith(30000);
    await scanToPaint(page);
    await page.locator('.btn-auto-select').click();
    const painted = page.evaluate(() =>
      window.__paintAfter(
        () => document.querySelector('[data-testid=group-count]')?.textContent === '27500 / 27500 groups',
      ),
    );
    await page.keyboard.press('Control+o');
    const at = await painted;
    apply.push(at - (await page.evaluate(() => window.__replyAt)));
    await context.close();
  }
  line('applying a 5,000-path result, 30000 groups', apply);
}

console.log(`load average after: ${load()}`);
await browser.close();
server.close();
