#!/usr/bin/env node
// Counts the imports in production sources under ui/src that climb from one
// top-level area to an area listed after it in the README's layer table, the
// circles between areas, and the circles between files. Imports are resolved with the TypeScript
// resolver under ui/tsconfig.json. Usage: node scripts/layer-climbs.mjs [-v]
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const srcDir = path.join(uiDir, "src");
const verbose = process.argv.includes("-v");

// Layer order: the `ui/src/<area>/` rows of the README's layout table.
const readme = fs.readFileSync(path.join(uiDir, "..", "README.md"), "utf8");
const order = [...readme.matchAll(/^\| `ui\/src\/([^/`]+)\/` \|/gm)].map((m) => m[1]);
const rank = new Map(order.map((area, i) => [area, i]));

const configPath = path.join(uiDir, "tsconfig.json");
const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, {
  ...ts.sys,
  onUnRecoverableConfigFileDiagnostic: (d) => {
    throw new Error(ts.flattenDiagnosticMessageText(d.messageText, "\n"));
  },
});
const host = ts.createCompilerHost(config.options);

const areaOf = (file) => {
  const rel = path.relative(srcDir, file);
  if (rel.startsWith("..") || path.isAbsolute(rel)) return null;
  const parts = rel.split(path.sep);
  return parts.length > 1 ? parts[0] : null;
};

// Each import or re-export with a module name, and whether it carries types only.
function importsOf(file) {
  const text = fs.readFileSync(file, "utf8");
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true);
  const found = [];
  const visit = (node) => {
    if (ts.isImportDeclaration(node) && ts.isStringLiteral(node.moduleSpecifier)) {
      const clause = node.importClause;
      let typeOnly = false;
      if (clause) {
        if (clause.isTypeOnly) typeOnly = true;
        else if (!clause.name && clause.namedBindings && ts.isNamedImports(clause.namedBindings)) {
          const els = clause.namedBindings.elements;
          typeOnly = els.length > 0 && els.every((e) => e.isTypeOnly);
        }
      }
      found.push({ spec: node.moduleSpecifier.text, typeOnly, line: sf.getLineAndCharacterOfPosition(node.getStart()).line + 1 });
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      const typeOnly = node.isTypeOnly ||
        (!!node.exportClause && ts.isNamedExports(node.exportClause) &&
          node.exportClause.elements.length > 0 && node.exportClause.elements.every((e) => e.isTypeOnly));
      found.push({ spec: node.moduleSpecifier.text, typeOnly, line: sf.getLineAndCharacterOfPosition(node.getStart()).line + 1 });
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword &&
      node.arguments.length === 1 && ts.isStringLiteral(node.arguments[0])) {
      found.push({ spec: node.arguments[0].text, typeOnly: false, line: sf.getLineAndCharacterOfPosition(node.getStart()).line + 1 });
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      found.push({ spec: node.argument.literal.text, typeOnly: true, line: sf.getLineAndCharacterOfPosition(node.getStart()).line + 1 });
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return found;
}

// Production sources: the suites' own helpers (benchmarks, `testing` folders
// and files) are left out, as the tsconfig leaves out the suites.
const production = config.fileNames.filter((f) => {
  const rel = path.relative(srcDir, path.resolve(f)).split(path.sep);
  return /\.(ts|tsx)$/.test(f) && !f.endsWith(".d.ts") && !/\.bench\.tsx?$/.test(f) &&
    !rel.some((part, i) => part === "testing" || (i === rel.length - 1 && /^testing\.tsx?$/.test(part)));
});
const climbs = [];
const unlisted = new Set();
const edges = new Map(); // area -> Set(area)
const productionSet = new Set(production.map((f) => path.resolve(f)));
const fileEdges = new Map(); // file -> Map(file, typeOnly)
for (const file of production) {
  const from = areaOf(path.resolve(file));
  for (const imp of importsOf(file)) {
    const res = ts.resolveModuleName(imp.spec, file, config.options, host).resolvedModule;
    if (!res || res.isExternalLibraryImport) continue;
    const target = path.resolve(res.resolvedFileName);
    if (productionSet.has(target)) {
      const own = fileEdges.get(path.resolve(file)) ?? new Map();
      own.set(target, (own.get(target) ?? true) && imp.typeOnly);
      fileEdges.set(path.resolve(file), own);
    }
    if (!from) continue;
    if (!rank.has(from)) unlisted.add(from);
    const to = areaOf(target);
    if (!to || to === from) continue;
    if (!rank.has(to)) unlisted.add(to);
    if (!edges.has(from)) edges.set(from, new Set());
    edges.get(from).add(to);
    if (rank.has(from) && rank.has(to) && rank.get(to) > rank.get(from)) {
      climbs.push({
        file: path.relative(srcDir, file), line: imp.line, spec: imp.spec,
        target: path.relative(srcDir, res.resolvedFileName), from, to, typeOnly: imp.typeOnly,
      });
    }
  }
}

// Strongly connected groups (Tarjan) of a graph given as node -> iterable of nodes.
function stronglyConnected(graph) {
  const groups = [];
  let index = 0;
  const idx = new Map(), low = new Map(), stack = [], on = new Set();
  const strong = (v) => {
    idx.set(v, index); low.set(v, index); index++;
    stack.push(v); on.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!idx.has(w)) { strong(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const group = [];
      let w;
      do { w = stack.pop(); on.delete(w); group.push(w); } while (w !== v);
      if (group.length > 1) groups.push(group);
    }
  };
  for (const v of [...graph.keys()].sort()) if (!idx.has(v)) strong(v);
  return groups;
}

// Circles between areas, and between files (type-only imports count: they still tie the files).
const circles = stronglyConnected(edges).map((g) => g.sort((a, b) => (rank.get(a) ?? 99) - (rank.get(b) ?? 99)));
const fileGraph = new Map([...fileEdges].map(([f, to]) => [f, [...to.keys()]]));
const fileCircles = stronglyConnected(fileGraph).map((g) => {
  const members = new Set(g);
  const onlyTypes = g.every((f) => [...(fileEdges.get(f) ?? [])].every(([to, t]) => !members.has(to) || t));
  return { files: g.map((f) => path.relative(srcDir, f)).sort(), typeOnly: onlyTypes };
});

const typeOnly = climbs.filter((c) => c.typeOnly).length;
console.log(`areas in the README order: ${order.length}`);
if (unlisted.size) console.log(`areas missing from the README order: ${[...unlisted].sort().join(", ")}`);
console.log(`climbing imports: ${climbs.length} (${climbs.length - typeOnly} not type-only, ${typeOnly} type-only)`);
for (const c of climbs.sort((a, b) => a.file.localeCompare(b.file) || a.line - b.line)) {
  console.log(`  ${c.file}:${c.line} ${c.from} -> ${c.to} (${c.target})${c.typeOnly ? " [type]" : ""}`);
}
console.log(`folder circles: ${circles.length}`);
for (const g of circles) console.log(`  {${g.join(", ")}}`);
console.log(`file circles: ${fileCircles.length}`);
for (const c of fileCircles) console.log(`  {${c.files.join(", ")}}${c.typeOnly ? " [type]" : ""}`);
if (verbose) {
  for (const [from, tos] of [...edges].sort((a, b) => (rank.get(a[0]) ?? 99) - (rank.get(b[0]) ?? 99))) {
    console.log(`  ${from} -> ${[...tos].sort((a, b) => (rank.get(a) ?? 99) - (rank.get(b) ?? 99)).join(", ")}`);
  }
}
