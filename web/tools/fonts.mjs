// Writes public/fonts/: Inter in the four subsets the languages need, with the style sheet
// fonts/inter.css, so the page loads no font from the network.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, '..', 'node_modules', '@fontsource', 'inter');
const target = join(here, '..', 'public', 'fonts');
const subsets = ['latin', 'latin-ext', 'cyrillic', 'cyrillic-ext'];
const weights = [400, 500, 600, 700];

// Files are rewritten only when they differ, so a second build tree finds them as they were.
function put(path, bytes) {
  if (existsSync(path) && Buffer.compare(readFileSync(path), Buffer.from(bytes)) === 0) return;
  writeFileSync(path, bytes);
}

mkdirSync(target, { recursive: true });
const faces = [];
for (const weight of weights) {
  // The weight's sheet holds every subset with its unicode-range; keep the four we ship.
  const sheet = readFileSync(join(source, `${weight}.css`), 'utf8');
  for (const block of sheet.split(/(?=\/\* inter-)/)) {
    const name = /^\/\* inter-([a-z-]+)-\d+-normal \*\//.exec(block);
    if (!name || !subsets.includes(name[1])) continue;
    const file = `inter-${name[1]}-${weight}-normal.woff2`;
    put(join(target, file), readFileSync(join(source, 'files', file)));
    faces.push(block.replace(/src: [^;]+;/, `src: url(./${file}) format('woff2');`).trim());
  }
}
if (faces.length !== subsets.length * weights.length)
  throw new Error(`fonts: found ${faces.length} faces, expected ${subsets.length * weights.length}`);
put(join(target, 'inter.css'), faces.join('\n\n') + '\n');
