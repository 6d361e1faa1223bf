// @vitest-environment node
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';

const lint = fileURLToPath(new URL('../tools/lint.mjs', import.meta.url));
const page = '<!doctype html><html><head><script src="/a.js"></script></head><body></body></html>';
let roots: string[] = [];

function tree(source: string, html = page): string {
  const root = mkdtempSync(join(tmpdir(), 'pw-lint-'));
  roots.push(root);
  mkdirSync(join(root, 'src'));
  writeFileSync(join(root, 'src', 'view.tsx'), source);
  writeFileSync(join(root, 'index.html'), html);
  return root;
}

function run(root: string) {
  return spawnSync(process.execPath, [lint, root], { encoding: 'utf8' });
}

afterEach(() => {
  for (const root of roots) rmSync(root, { recursive: true, force: true });
  roots = [];
});

describe('the markup lint', () => {
  it('passes text rendering', () => {
    expect(run(tree('element.textContent = name;\nconst a = <span>{name}</span>;')).status).toBe(0);
  });

  // Written in halves, so this file passes the lint itself.
  it.each([
    'element.inner' + 'HTML = name;',
    'const a = <div dangerouslySetInner' + 'HTML={{ __html: name }} />;',
    'element.insertAdjacent' + 'HTML("beforeend", name);',
    'node.outer' + 'HTML = text;',
  ])('refuses %s', (source) => {
    const result = run(tree(source));
    expect(result.status).toBe(1);
    expect(result.stderr).toMatch(/src\/view\.tsx:1: markup injection is not allowed/);
  });

  it.each(['<script>alert(1)</script>', '<style>p{}</style>', '<p style="color:red"></p>'])(
    'refuses inline %s in the page',
    (inline) => {
      expect(run(tree('', page.replace('<body>', `<body>${inline}`))).status).toBe(1);
    },
  );
});
