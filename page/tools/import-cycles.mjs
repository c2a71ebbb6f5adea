// Refuses an import circle among the page's modules. Every import and
// re-export counts, type-only ones too: two modules that name each other's
// types still cannot be read one below the other.
//   node tools/import-cycles.mjs [dir]      (default: src/)
// Prints each circle and exits 1 when there is one.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const SOURCE = /\.(ts|tsx|mts|js|mjs|jsx)$/;

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sources(path));
    else if (SOURCE.test(name) && !name.endsWith(".d.ts")) out.push(path);
  }
  return out;
}

function resolveImport(from, spec, known) {
  if (!spec.startsWith(".")) return null;
  const base = resolve(dirname(from), spec);
  const stem = base.replace(/\.(js|mjs|jsx)$/, "");
  for (const c of [base, `${stem}.ts`, `${stem}.tsx`, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    if (known.has(c)) return c;
  }
  return null;
}

/** Each module's relative imports that resolve to a module of the tree. */
export function importGraph(dir) {
  // Imports resolve to absolute paths: the files must be named the same way.
  const files = sources(resolve(dir));
  const known = new Set(files);
  const graph = new Map();
  for (const file of files) {
    const { importedFiles } = ts.preProcessFile(readFileSync(file, "utf8"), true, true);
    const to = new Set();
    for (const { fileName } of importedFiles) {
      const target = resolveImport(file, fileName, known);
      if (target) to.add(target);
    }
    graph.set(file, to);
  }
  return graph;
}

/** One circle through each group of modules that reach each other, as paths relative to root. */
export function importCycles(dir) {
  const root = resolve(dir);
  const graph = importGraph(root);
  // Tarjan's strongly connected components, iteratively (no recursion limit on deep trees).
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const groups = [];
  let next = 0;
  for (const start of graph.keys()) {
    if (index.has(start)) continue;
    const work = [[start, [...graph.get(start)], 0]];
    index.set(start, next);
    low.set(start, next++);
    stack.push(start);
    onStack.add(start);
    while (work.length > 0) {
      const top = work[work.length - 1];
      const [v, edges] = top;
      if (top[2] < edges.length) {
        const w = edges[top[2]++];
        if (!index.has(w)) {
          index.set(w, next);
          low.set(w, next++);
          stack.push(w);
          onStack.add(w);
          work.push([w, [...graph.get(w)], 0]);
        } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
        continue;
      }
      work.pop();
      if (work.length > 0) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(v)));
      }
      if (low.get(v) === index.get(v)) {
        const group = [];
        let w;
        do {
          w = stack.pop();
          onStack.delete(w);
          group.push(w);
        } while (w !== v);
        if (group.length > 1 || graph.get(v).has(v)) groups.push(group);
      }
    }
  }
  const rel = (f) => relative(root, f).split("\\").join("/");
  return groups.map((group) => circleThrough(graph, new Set(group), group.sort()[0]).map(rel));
}

// The shortest way from `start` back to itself inside one group.
function circleThrough(graph, members, start) {
  const prev = new Map();
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift();
    for (const w of graph.get(v)) {
      if (!members.has(w)) continue;
      if (w === start) {
        const path = [start];
        for (let at = v; at !== start; at = prev.get(at)) path.splice(1, 0, at);
        return [...path, start];
      }
      if (!prev.has(w)) {
        prev.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
  const root = resolve(process.argv[2] ?? join(pageDir, "src"));
  const cycles = importCycles(root);
  for (const c of cycles) console.error(`import circle: ${c.join(" -> ")}`);
  if (cycles.length > 0) process.exit(1);
  console.log(`no import circle under ${root}`);
}
