// @vitest-environment node
import { ESLint } from 'eslint';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const web = fileURLToPath(new URL('..', import.meta.url));
const eslint = new ESLint({ cwd: web });

async function findings(source: string, file: string): Promise<string[]> {
  const [result] = await eslint.lintText(source, { filePath: `${web}${file}` });
  return result.messages.map((message) => message.message);
}

// The first lint loads ESLint's plugins and TypeScript's parser, many seconds on a busy machine: the
// limit only turns a lint that never ends into a failure.
describe("the page's lint", { timeout: 120_000 }, () => {
  it('passes text rendering', async () => {
    expect(await findings('export const a = (name: string) => <span>{name}</span>;\n', 'src/view.tsx')).toEqual([]);
  });

  // Every folder the page's code lives in; the forms are written in halves, as text, here.
  it.each([
    ['src/view.ts', 'export const set = (e: Element, t: string) => { e.inner' + 'HTML = t; };'],
    ['src/view.ts', "export const set = (e: Element, t: string) => { e['outer" + "HTML'] = t; };"],
    ['src/view.ts', 'export const add = (e: Element, t: string) => e.insertAdjacent' + "HTML('beforeend', t);"],
    ['public/boot.js', 'document.wr' + "ite('<p>');"],
    ['tests/page/view.ts', 'export const read = (e: Element) => e.inner' + 'HTML;'],
    ['tools/page.mjs', 'export const read = (e) => e.outer' + 'HTML;'],
    ['src/view.tsx', 'export const a = (t: string) => <div dangerouslySetInner' + 'HTML={{ __html: t }} />;'],
  ])('refuses markup injection in %s: %s', async (file, source) => {
    expect(await findings(source, file)).toEqual([expect.stringMatching(/markup injection is not allowed/)]);
  });

  it.each([
    ['src/view.tsx', 'import { useState } from "react";\nexport function f(on: boolean) { if (on) useState(0); }'],
    [
      'src/view.tsx',
      'import { useEffect } from "react";\nexport function F({ n }: { n: number }) { useEffect(() => console.log(n), []); return null; }',
    ],
  ])("holds React's rules of hooks in %s: %s", async (file, source) => {
    expect(await findings(source, file)).toEqual([expect.stringMatching(/React Hook/)]);
  });
});

describe("the page's document", () => {
  // Its policy admits no inline script or style.
  it('has no inline script or style', () => {
    const html = readFileSync(`${web}index.html`, 'utf8');
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toMatch(/<style\b|\sstyle=/);
  });
});
