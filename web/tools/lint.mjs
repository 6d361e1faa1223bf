// The page renders every outside text (paths, names, previews, errors, imported styles) as text:
// markup injection through these properties is refused in the page's sources.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

// The page's folder; another one (a test's) as the first argument.
const root = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..');
const forbidden = /\b(innerHTML|outerHTML|dangerouslySetInnerHTML|insertAdjacentHTML)\b|document\.write\s*\(/;

function* sources(folder) {
  for (const entry of readdirSync(folder)) {
    const path = join(folder, entry);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(ts|tsx|js|mjs|html)$/.test(entry)) yield path;
  }
}

let faults = 0;
for (const folder of ['src', 'public', 'tests']) {
  if (!existsSync(join(root, folder))) continue;
  for (const file of sources(join(root, folder))) {
    readFileSync(file, 'utf8')
      .split('\n')
      .forEach((line, index) => {
        if (forbidden.test(line)) {
          console.error(`${relative(root, file)}:${index + 1}: markup injection is not allowed: ${line.trim()}`);
          faults += 1;
        }
      });
  }
}
for (const file of ['index.html']) {
  const text = readFileSync(join(root, file), 'utf8');
  // The page's policy admits no inline script or style.
  if (/<script(?![^>]*\bsrc=)[^>]*>/.test(text) || /<style\b/.test(text) || /\sstyle=/.test(text)) {
    console.error(`${file}: inline script or style is not allowed`);
    faults += 1;
  }
}
if (faults > 0) process.exit(1);
