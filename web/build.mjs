#!/usr/bin/env node
// Produces the generated part of the static files served under /static/:
// the published library builds, copied byte for byte from node_modules, and
// our own browser programs, each bundled by esbuild from its folder under
// web/ (the canvas editor, the chat client, the admin dashboard).
//
//   node web/build.mjs OUTDIR
//
// Needs `npm ci` to have run; works offline. Files that are already up to
// date are left alone. OUTDIR/.stamp is rewritten at the end of every
// successful run.

import { createHash } from 'node:crypto';
import { promises as fs } from 'node:fs';
import path from 'node:path';
import process from 'node:process';
import { fileURLToPath } from 'node:url';

const WEB_DIR = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.dirname(WEB_DIR);
const NODE_MODULES = path.join(ROOT, 'node_modules');
const SHARED_DIR = path.join(WEB_DIR, 'shared');

// Our own programs: the folder holding the entry module `index.js`, where the
// bundle goes under OUTDIR, and whether it is minified. The page scripts stay
// readable; the editor bundle carries whole libraries and is minified.
// `shared`: the program imports modules of web/shared/, so their changes
// rebuild it.
const BUNDLES = [
  { name: 'editor', dir: path.join(WEB_DIR, 'editor'), out: 'js/vendor/cordyl-editor.min.js', minify: true, shared: false },
  { name: 'chat client', dir: path.join(WEB_DIR, 'chat'), out: 'js/chat-app.js', minify: false, shared: true },
  { name: 'dashboard', dir: path.join(WEB_DIR, 'dashboard'), out: 'js/dashboard.js', minify: false, shared: true },
];

// Library files: where they go under OUTDIR, where they come from, and the
// exact size of the published file.
const LIBRARY_FILES = [
  { out: 'css/bootstrap.min.css', pkg: 'bootstrap', version: '5.3.3', file: 'dist/css/bootstrap.min.css', bytes: 232803 },
  { out: 'js/bootstrap.bundle.min.js', pkg: 'bootstrap', version: '5.3.3', file: 'dist/js/bootstrap.bundle.min.js', bytes: 80721 },
  { out: 'css/bootstrap-icons.min.css', pkg: 'bootstrap-icons', version: '1.13.1', file: 'font/bootstrap-icons.min.css', bytes: 87008 },
  { out: 'css/fonts/bootstrap-icons.woff', pkg: 'bootstrap-icons', version: '1.13.1', file: 'font/fonts/bootstrap-icons.woff', bytes: 180288 },
  { out: 'css/fonts/bootstrap-icons.woff2', pkg: 'bootstrap-icons', version: '1.13.1', file: 'font/fonts/bootstrap-icons.woff2', bytes: 134044 },
  { out: 'css/github.min.css', pkg: '@highlightjs/cdn-assets', version: '11.11.1', file: 'styles/github.min.css', bytes: 1309 },
  { out: 'css/github-dark.min.css', pkg: '@highlightjs/cdn-assets', version: '11.11.1', file: 'styles/github-dark.min.css', bytes: 1315 },
  { out: 'js/highlight.min.js', pkg: '@highlightjs/cdn-assets', version: '11.11.1', file: 'highlight.min.js', bytes: 127496 },
  { out: 'js/marked.min.js', pkg: 'marked', version: '15.0.7', file: 'marked.min.js', bytes: 39589 },
  { out: 'js/purify.min.js', pkg: 'dompurify', version: '3.4.0', file: 'dist/purify.min.js', bytes: 23409 },
  { out: 'js/mermaid.min.js', pkg: 'mermaid', version: '11.13.0', file: 'dist/mermaid.min.js', bytes: 2963890 },
  { out: 'css/unpoly.min.css', pkg: 'unpoly', version: '3.12.1', file: 'unpoly.min.css', bytes: 3344 },
  { out: 'js/unpoly.min.js', pkg: 'unpoly', version: '3.12.1', file: 'unpoly.min.js', bytes: 174718 },
  { out: 'js/vendor/livekit-client.min.js', pkg: 'livekit-client', version: '2.18.3', file: 'dist/livekit-client.umd.js', bytes: 517900 },
];

function fail(lines) {
  for (const line of [].concat(lines)) console.error(`build.mjs: ${line}`);
  process.exit(1);
}

async function statOrNull(file) {
  try {
    return await fs.stat(file);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

// Writes through a temporary file in the same folder, so that an interrupted
// run never leaves a truncated file behind.
async function writeAtomically(dest, data) {
  await fs.mkdir(path.dirname(dest), { recursive: true });
  const tmp = `${dest}.tmp-${process.pid}`;
  await fs.writeFile(tmp, data);
  await fs.rename(tmp, dest);
}

async function installedVersion(pkg) {
  const manifest = path.join(NODE_MODULES, pkg, 'package.json');
  try {
    return JSON.parse(await fs.readFile(manifest, 'utf8')).version;
  } catch {
    return null;
  }
}

// Checks every library file before touching OUTDIR; reports all problems at once.
async function checkLibraries() {
  const problems = [];
  const versions = new Map();
  for (const entry of LIBRARY_FILES) {
    if (!versions.has(entry.pkg)) versions.set(entry.pkg, await installedVersion(entry.pkg));
    const version = versions.get(entry.pkg);
    if (version === null) {
      problems.push(`${entry.out}: package ${entry.pkg} is not installed (run npm ci)`);
      continue;
    }
    if (version !== entry.version) {
      problems.push(`${entry.out}: ${entry.pkg} ${version} is installed, ${entry.version} is required`);
      continue;
    }
    const src = path.join(NODE_MODULES, entry.pkg, entry.file);
    const stat = await statOrNull(src);
    if (stat === null) {
      problems.push(`${entry.out}: ${entry.pkg}/${entry.file} is missing`);
    } else if (stat.size !== entry.bytes) {
      problems.push(
        `${entry.out}: ${entry.pkg}/${entry.file} has ${stat.size} bytes, expected ${entry.bytes}`,
      );
    }
  }
  if (problems.length > 0) {
    fail(['library files do not match the expected builds:', ...problems.map((p) => `  ${p}`)]);
  }
}

// Copies one library file unless the copy already has its size and time.
async function copyLibrary(outDir, entry) {
  const src = path.join(NODE_MODULES, entry.pkg, entry.file);
  const dest = path.join(outDir, entry.out);
  const [srcStat, destStat] = await Promise.all([fs.stat(src), statOrNull(dest)]);
  // Times set through utimes come back rounded, so allow a millisecond.
  if (
    destStat &&
    destStat.size === srcStat.size &&
    Math.abs(destStat.mtimeMs - srcStat.mtimeMs) < 1
  ) {
    return false;
  }
  await writeAtomically(dest, await fs.readFile(src));
  await fs.utimes(dest, srcStat.atime, srcStat.mtime);
  const copied = await fs.stat(dest);
  if (copied.size !== entry.bytes) {
    fail(`${entry.out}: copy has ${copied.size} bytes, expected ${entry.bytes}`);
  }
  return true;
}

async function listFiles(dir) {
  const out = [];
  for (const dirent of await fs.readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, dirent.name);
    if (dirent.isDirectory()) out.push(...(await listFiles(full)));
    else out.push(full);
  }
  return out;
}

// The bundle is rebuilt when any of its own sources (with web/shared/ for the
// programs that use it), this script or the installed dependency tree is
// newer than it.
async function bundleIsCurrent(bundle, dest) {
  const destStat = await statOrNull(dest);
  if (destStat === null) return false;
  const inputs = [
    ...(await listFiles(bundle.dir)),
    ...(bundle.shared && (await statOrNull(SHARED_DIR)) ? await listFiles(SHARED_DIR) : []),
    fileURLToPath(import.meta.url),
    path.join(ROOT, 'package-lock.json'),
    path.join(NODE_MODULES, '.package-lock.json'),
  ];
  for (const input of inputs) {
    const stat = await statOrNull(input);
    if (stat === null || stat.mtimeMs > destStat.mtimeMs) return false;
  }
  return true;
}

async function buildBundle(outDir, bundle) {
  const dest = path.join(outDir, bundle.out);
  if (await bundleIsCurrent(bundle, dest)) return false;
  let esbuild;
  try {
    esbuild = await import('esbuild');
  } catch (err) {
    fail(`esbuild is not available (run npm ci): ${err.message}`);
  }
  let result;
  try {
    result = await esbuild.build({
      absWorkingDir: ROOT,
      entryPoints: [path.join(bundle.dir, 'index.js')],
      bundle: true,
      write: false,
      format: 'iife',
      platform: 'browser',
      target: ['es2020'],
      minify: bundle.minify,
      legalComments: 'eof',
      charset: 'utf8',
      define: { 'process.env.NODE_ENV': '"production"' },
      logLevel: 'silent',
    });
  } catch (err) {
    const messages = (err.errors || []).map((e) =>
      e.location ? `${e.location.file}:${e.location.line}: ${e.text}` : e.text,
    );
    fail([`${bundle.name} bundle failed:`, ...(messages.length ? messages : [err.message])]);
  }
  for (const warning of result.warnings) {
    const where = warning.location ? `${warning.location.file}:${warning.location.line}: ` : '';
    console.warn(`build.mjs: warning: ${where}${warning.text}`);
  }
  await writeAtomically(dest, result.outputFiles[0].contents);
  return true;
}

async function sha256(file) {
  return createHash('sha256').update(await fs.readFile(file)).digest('hex');
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length !== 1 || args[0].startsWith('-')) {
    console.error('usage: node web/build.mjs OUTDIR');
    process.exit(2);
  }
  const outDir = path.resolve(args[0]);

  await checkLibraries();
  await fs.mkdir(outDir, { recursive: true });

  let copied = 0;
  for (const entry of LIBRARY_FILES) {
    if (await copyLibrary(outDir, entry)) copied += 1;
  }
  const bundles = [];
  for (const bundle of BUNDLES) {
    if (!(await statOrNull(path.join(bundle.dir, 'index.js')))) continue;
    const built = await buildBundle(outDir, bundle);
    const { size } = await fs.stat(path.join(outDir, bundle.out));
    bundles.push({ ...bundle, built, size });
  }

  const produced = [...LIBRARY_FILES.map((e) => e.out), ...bundles.map((b) => b.out)].sort();
  const stampLines = [];
  for (const rel of produced) {
    const file = path.join(outDir, rel);
    const { size } = await fs.stat(file);
    stampLines.push(`${await sha256(file)} ${size} ${rel}`);
  }
  await writeAtomically(path.join(outDir, '.stamp'), `${stampLines.join('\n')}\n`);

  const summary = bundles.map((b) => `${b.name} ${b.built ? 'built' : 'up to date'} (${b.size} bytes)`);
  console.log(
    `build.mjs: ${outDir}: ${copied} of ${LIBRARY_FILES.length} library files copied; ${summary.join(', ')}`,
  );
}

main().catch((err) => fail(err.stack || String(err)));
