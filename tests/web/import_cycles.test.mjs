// No import cycle among the modules under web/: each program's entry is
// bundled by esbuild with a metafile, whose inputs list every module's
// imports. A cycle makes load order decide which module sees the other's
// bindings still uninitialised, so it fails here with the modules in order.

import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const WEB = path.join(ROOT, 'web');

// Every folder under web/ with an index.js is a program.
const programs = readdirSync(WEB)
  .filter((name) => statSync(path.join(WEB, name)).isDirectory())
  .filter((name) => {
    try {
      return statSync(path.join(WEB, name, 'index.js')).isFile();
    } catch {
      return false;
    }
  });

// The module graph of web/ files (paths relative to the root), from esbuild's metafile.
async function importGraph(entry) {
  const esbuild = await import('esbuild');
  const result = await esbuild.build({
    absWorkingDir: ROOT,
    entryPoints: [entry],
    bundle: true,
    write: false,
    metafile: true,
    format: 'iife',
    platform: 'browser',
    logLevel: 'silent',
  });
  const graph = new Map();
  for (const [file, input] of Object.entries(result.metafile.inputs)) {
    if (!file.startsWith('web/')) continue;
    graph.set(file, input.imports.map((i) => i.path).filter((p) => p.startsWith('web/')));
  }
  return graph;
}

// The first cycle found, as the list of modules that close it, or null.
function findCycle(graph) {
  const done = new Set();
  const onPath = [];
  const visit = (file) => {
    const at = onPath.indexOf(file);
    if (at >= 0) return [...onPath.slice(at), file];
    if (done.has(file)) return null;
    onPath.push(file);
    for (const next of graph.get(file) || []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    onPath.pop();
    done.add(file);
    return null;
  };
  for (const file of [...graph.keys()].sort()) {
    const cycle = visit(file);
    if (cycle) return cycle;
  }
  return null;
}

describe('the cycle finder', () => {
  const cases = [
    ['a chain', { a: ['b'], b: ['c'], c: [] }, null],
    ['a diamond', { a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, null],
    ['a module importing itself', { a: ['a'] }, ['a', 'a']],
    ['three in a circle below the entry', { e: ['a'], a: ['b'], b: ['c'], c: ['a'] }, ['a', 'b', 'c', 'a']],
  ];
  for (const [name, edges, expected] of cases) {
    it(name, () => {
      assert.deepEqual(findCycle(new Map(Object.entries(edges))), expected);
    });
  }
});

describe('imports under web/', () => {
  assert.ok(programs.includes('chat') && programs.includes('dashboard'), `programs found: ${programs.join(', ')}`);
  for (const program of programs) {
    it(`${program} has no import cycle`, async () => {
      const graph = await importGraph(path.join(WEB, program, 'index.js'));
      const cycle = findCycle(graph);
      assert.equal(cycle, null, cycle ? `import cycle: ${cycle.join(' -> ')}` : '');
    });
  }
});
