// Bundles the script libraries that every script runtime preloads.
//
//   node build.mjs <output directory>
//
// Each library becomes one self-contained script (an IIFE) that, run as a
// plain global script, assigns its export to one global variable. The
// runtime loads them in the order of LIBRARIES. Sources come from
// node_modules, installed by `npm ci` from the committed lock file; when the
// installed tree does not match the lock file, `npm ci` runs first.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// file: output name; entry: module to bundle; global: the variable it sets;
// node: needs the browser port of Buffer and string_decoder in place of
// Node's built-ins.
export const LIBRARIES = [
  { file: 'bcd.js', entry: './bcd.js', global: 'bcd' },
  { file: 'buffer.js', entry: 'buffer', global: 'Buffer' },
  { file: 'lodash.js', entry: 'lodash', global: 'lodash' },
  { file: 'crypto-js.js', entry: 'crypto-js', global: 'cryptoJs' },
  { file: 'moment.js', entry: 'moment', global: 'moment' },
  { file: 'xml-js.js', entry: 'xml-js', global: 'xmlJs', node: true },
  { file: 'formulajs.js', entry: './node_modules/@formulajs/formulajs/lib/cjs/index.cjs', global: 'formulajsformulajs' },
  { file: 'iconv-lite.js', entry: 'iconv-lite', global: 'iconvLite', node: true },
];

function ensureInstalled() {
  const lock = join(here, 'package-lock.json');
  const stamp = join(here, 'node_modules', '.lock-stamp');
  const current = existsSync(stamp) && readFileSync(stamp).equals(readFileSync(lock));
  if (current) return;
  const npm = process.env.NPM || 'npm';
  const r = spawnSync(npm, ['ci', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: here, stdio: 'inherit' });
  if (r.status !== 0) {
    console.error(`build.mjs: npm ci failed in ${here}`);
    process.exit(1);
  }
  copyFileSync(lock, stamp);
}

async function main() {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node build.mjs <output directory>');
    process.exit(2);
  }
  ensureInstalled();
  const esbuild = await import(join(here, 'node_modules', 'esbuild', 'lib', 'main.js'));
  const outDir = resolve(out);
  mkdirSync(outDir, { recursive: true });
  for (const lib of LIBRARIES) {
    const result = await esbuild.build({
      absWorkingDir: here,
      entryPoints: [lib.entry],
      bundle: true,
      format: 'iife',
      globalName: lib.global,
      platform: 'browser',
      inject: lib.node ? [join(here, 'inject-buffer.js')] : [],
      charset: 'ascii',
      legalComments: 'none',
      minifyWhitespace: true,
      minifySyntax: true,
      logLevel: 'warning',
      write: false,
    });
    // Written under a temporary name first so that a failed build never
    // leaves a half-written library behind.
    const target = join(outDir, lib.file);
    writeFileSync(target + '.tmp', result.outputFiles[0].contents);
    renameSync(target + '.tmp', target);
  }
  writeFileSync(join(outDir, '.stamp'), LIBRARIES.map((l) => l.file).join('\n') + '\n');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
