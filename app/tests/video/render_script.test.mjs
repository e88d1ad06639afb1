// The video runtime's render script under the system's Node, beside stand-in bundler and renderer
// packages that log every call: commands, frame choice, tidying, errors, bundles and the cache.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptSource = path.resolve(here, '../../src/video/runtime/render.mjs');

const BUNDLER = `
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
const log = (entry) => fs.appendFileSync(process.env.STUB_LOG, JSON.stringify(entry) + '\\n');
export async function bundle(opts) {
  for (let p = 0; p <= 100; p += 5) opts.onProgress(p);
  if (process.env.STUB_BUNDLE_FAIL) {
    const trace = Array.from({ length: 30 }, (_, i) => '  resolve ./x' + i).join('\\n');
    throw new Error("Module not found: Can't resolve './Scene' in 'src'\\n" + trace + '\\n  at src/Main.tsx:3:1');
  }
  const dir = opts.outDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'stub-bundle-'));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'index.html'), '<html></html>');
  const config = opts.webpackOverride({ resolve: { modules: ['node_modules', '/elsewhere'] }, resolveLoader: {} });
  log({ call: 'bundle', entryPoint: opts.entryPoint, rootDir: opts.rootDir, publicDir: opts.publicDir,
        enableCaching: opts.enableCaching, modules: config.resolve.modules, loaders: config.resolveLoader.modules, dir });
  const cache = path.join(opts.rootDir, 'node_modules', '.cache', 'webpack', 'env');
  fs.mkdirSync(cache, { recursive: true });
  const entry = path.join(cache, 'entry-' + Date.now() + '-' + Math.random());
  fs.mkdirSync(entry);
  return dir;
}
`;

const RENDERER = `
import fs from 'node:fs';
const log = (entry) => fs.appendFileSync(process.env.STUB_LOG, JSON.stringify(entry) + '\\n');
const comps = () => JSON.parse(process.env.STUB_COMPS ||
  '[{"id":"Main","width":640,"height":360,"fps":30,"durationInFrames":450}]');
export async function getCompositions(serveUrl, opts) {
  log({ call: 'getCompositions', browserExecutable: opts.browserExecutable });
  return comps();
}
export async function selectComposition(opts) {
  log({ call: 'selectComposition', id: opts.id, serveUrl: opts.serveUrl, browserExecutable: opts.browserExecutable });
  const c = comps().find((x) => x.id === opts.id);
  if (!c) throw new Error('Could not find composition with ID ' + opts.id);
  return c;
}
export async function renderStill(opts) {
  log({ call: 'renderStill', frame: opts.frame, output: opts.output, imageFormat: opts.imageFormat,
        jpegQuality: opts.jpegQuality, browserExecutable: opts.browserExecutable });
  if (process.env.STUB_STILL_FAIL) throw new TypeError('still broke');
  fs.writeFileSync(opts.output, 'img');
}
export async function renderMedia(opts) {
  log({ call: 'renderMedia', codec: opts.codec, crf: opts.crf, pixelFormat: opts.pixelFormat,
        colorSpace: opts.colorSpace, output: opts.outputLocation, browserExecutable: opts.browserExecutable });
  for (let i = 0; i <= 100; i++) opts.onProgress({ progress: i / 100 });
  fs.writeFileSync(opts.outputLocation, Buffer.alloc(1234));
}
`;

function pkg(dir, name, source) {
  const d = path.join(dir, 'node_modules', ...name.split('/'));
  fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(d, 'package.json'), JSON.stringify({ name, type: 'module', main: 'index.js' }));
  fs.writeFileSync(path.join(d, 'index.js'), source);
}

const made = [];
after(() => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

function workspace() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velora-render-'));
  made.push(dir);
  fs.copyFileSync(scriptSource, path.join(dir, 'render.mjs'));
  fs.writeFileSync(path.join(dir, 'package.json'), '{"type":"module"}');
  pkg(dir, '@remotion/bundler', BUNDLER);
  pkg(dir, '@remotion/renderer', RENDERER);
  const project = path.join(dir, 'project');
  fs.mkdirSync(path.join(project, 'src'), { recursive: true });
  fs.mkdirSync(path.join(project, 'public'));
  fs.writeFileSync(path.join(project, 'src', 'index.jsx'), '');
  return { dir, project };
}

function run(ws, args, env = {}) {
  const log = path.join(ws.dir, 'log.jsonl');
  fs.rmSync(log, { force: true });
  const r = spawnSync(process.execPath, [path.join(ws.dir, 'render.mjs'), ...args], {
    cwd: ws.dir,
    encoding: 'utf8',
    env: { ...process.env, STUB_LOG: log, VELORA_VIDEO_BROWSER: '/opt/chromium-test', ...env },
  });
  const events = r.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const calls = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
  return { status: r.status, events, last: events.at(-1), calls, stderr: r.stderr };
}

const bundleDirsGone = (calls) => calls.filter((c) => c.call === 'bundle').every((c) => !fs.existsSync(c.dir));

const { tidy, chooseFrames, coverPath } = await import(pathToFileURL(scriptSource).href);

test('tidy drops the resolver trace and keeps at most 14 lines', () => {
  const trace = Array.from({ length: 30 }, (_, i) => `  resolve './x${i}'`);
  const text = ['Error: boom', ...trace, '  using description file: a', '  [/x/y]', '  at src/Main.tsx:3:1'].join('\r\n');
  assert.equal(tidy(text), 'Error: boom\n  at src/Main.tsx:3:1');
  const long = Array.from({ length: 20 }, (_, i) => 'line ' + i).join('\n');
  assert.equal(tidy(long).split('\n').length, 14);
  assert.equal(tidy('x'.repeat(5000)).length, 3000);
});

test('frame choice', () => {
  const c = { fps: 30, durationInFrames: 450 };
  const cases = [
    [[], [0, 224, 449]],
    [['s:2.5'], [75]],
    [['s:-1'], [0]],
    [['s:9999'], [449]],
    [['abc', 's:abc', ''], []],
    [['3', '3.2'], [3]],
    [['2.5'], [3]],
    [Array.from({ length: 20 }, (_, i) => String(i * 10)), Array.from({ length: 12 }, (_, i) => i * 10)],
  ];
  for (const [args, frames] of cases) assert.deepEqual(chooseFrames(args, c), frames, JSON.stringify(args));
});

test('cover path', () => {
  assert.equal(coverPath('/tmp/clip.final.mp4'), '/tmp/clip.final.jpg');
  assert.equal(coverPath('/tmp/a.dir/clip'), '/tmp/a.dir/clip.jpg');
  assert.equal(coverPath('/tmp/clip'), '/tmp/clip.jpg');
});

test('stills: default frames, names, progress, browser on every call, bundle removed', () => {
  const ws = workspace();
  const r = run(ws, ['stills', ws.project, 'Main']);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.last.event, 'done');
  assert.deepEqual(r.last.composition, { id: 'Main', width: 640, height: 360, fps: 30, durationInFrames: 450, seconds: 15 });
  assert.deepEqual(
    r.last.stills.map((s) => [s.frame, s.seconds, path.basename(s.path)]),
    [[0, 0, 'Main-f0000.png'], [224, 7.47, 'Main-f0224.png'], [449, 14.97, 'Main-f0449.png']],
  );
  for (const s of r.last.stills) assert.ok(fs.existsSync(s.path));
  const bundleCall = r.calls.find((c) => c.call === 'bundle');
  assert.equal(bundleCall.entryPoint, path.join(ws.project, 'src', 'index.jsx'));
  assert.equal(bundleCall.rootDir, ws.dir);
  assert.equal(bundleCall.publicDir, path.join(ws.project, 'public'));
  assert.equal(bundleCall.enableCaching, true);
  assert.deepEqual(bundleCall.modules, [path.join(ws.dir, 'node_modules'), 'node_modules', '/elsewhere']);
  assert.deepEqual(bundleCall.loaders, [path.join(ws.dir, 'node_modules'), 'node_modules']);
  for (const c of r.calls.filter((c) => c.call !== 'bundle')) assert.equal(c.browserExecutable, '/opt/chromium-test', c.call);
  assert.ok(bundleDirsGone(r.calls));
  const bundleSteps = r.events.filter((e) => e.stage === 'bundle').map((e) => e.progress);
  assert.deepEqual(bundleSteps, [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1]);
  assert.deepEqual(r.events.filter((e) => e.stage === 'stills').map((e) => e.progress), [1 / 3, 2 / 3, 1]);
});

test('render: output, cover, bytes, settings and progress every 5 %', () => {
  const ws = workspace();
  const output = path.join(ws.dir, 'out dir', 'clip.final.mp4');
  const r = run(ws, ['render', ws.project, 'Main', output]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.last.output, output);
  assert.equal(r.last.cover, path.join(ws.dir, 'out dir', 'clip.final.jpg'));
  assert.equal(r.last.bytes, 1234);
  const media = r.calls.find((c) => c.call === 'renderMedia');
  assert.deepEqual([media.codec, media.crf, media.pixelFormat, media.colorSpace], ['h264', 18, 'yuv420p', 'bt709']);
  const cover = r.calls.find((c) => c.call === 'renderStill');
  assert.deepEqual([cover.frame, cover.imageFormat, cover.jpegQuality], [0, 'jpeg', 90]);
  for (const c of r.calls.filter((c) => c.call !== 'bundle')) assert.equal(c.browserExecutable, '/opt/chromium-test');
  assert.equal(r.events.filter((e) => e.stage === 'render').length, 21);
  assert.ok(bundleDirsGone(r.calls));
});

test('failures: their messages, stack, and the bundle removed', () => {
  const ws = workspace();
  const comps = JSON.stringify([
    { id: 'Main', width: 2, height: 2, fps: 30, durationInFrames: 10 },
    { id: 'Outro', width: 2, height: 2, fps: 30, durationInFrames: 10 },
  ]);
  const unknown = run(ws, ['stills', ws.project, 'Intro'], { STUB_COMPS: comps });
  assert.equal(unknown.status, 1);
  assert.equal(unknown.last.message, 'Композиции «Intro» нет. Есть: Main, Outro');
  assert.match(unknown.last.detail, /Could not find composition/);
  assert.ok(bundleDirsGone(unknown.calls));

  const broken = run(ws, ['stills', ws.project, 'Main'], { STUB_STILL_FAIL: '1' });
  assert.equal(broken.status, 1);
  assert.equal(broken.last.event, 'error');
  assert.equal(broken.last.message, 'still broke');
  assert.ok(broken.last.stack.split('\n').length <= 12);
  assert.ok(bundleDirsGone(broken.calls));

  const bundling = run(ws, ['render', ws.project, 'Main', ''], { STUB_BUNDLE_FAIL: '1' });
  assert.equal(bundling.last.message, "Module not found: Can't resolve './Scene' in 'src'\n  at src/Main.tsx:3:1");
  assert.ok(bundling.last.stack);

  const table = [
    [['stills'], 'Не указан проект'],
    [['render', ws.project], 'Не указана композиция'],
    [['frobnicate'], 'Неизвестная команда: frobnicate'],
    [[], 'Неизвестная команда: (пусто)'],
    [['compositions', path.join(ws.dir, 'empty')], 'В проекте нет src/index.ts: ' + path.join(ws.dir, 'empty')],
  ];
  for (const [args, message] of table) {
    const r = run(ws, args);
    assert.equal(r.status, 1);
    assert.deepEqual([r.events.length, r.last.event, r.last.message], [1, 'error', message], JSON.stringify(args));
  }
});

test('the bundler cache keeps its two newest entries', () => {
  const ws = workspace();
  const env = path.join(ws.dir, 'node_modules', '.cache', 'webpack', 'env');
  fs.mkdirSync(env, { recursive: true });
  for (let i = 0; i < 4; i++) {
    const entry = path.join(env, 'old' + i);
    fs.mkdirSync(entry);
    fs.utimesSync(entry, 1000 + i, 1000 + i);
  }
  const r = run(ws, ['compositions', ws.project]);
  assert.equal(r.last.event, 'done');
  assert.deepEqual(r.last.compositions.map((c) => c.id), ['Main']);
  const left = fs.readdirSync(env).sort();
  assert.equal(left.length, 2);
  assert.ok(left.includes('old3'));
});

test('ensure-browser only checks that the named browser starts', () => {
  const ws = workspace();
  const browser = path.join(ws.dir, 'chromium');
  fs.writeFileSync(browser, '#!/bin/sh\necho "Chromium 1.0"\n', { mode: 0o755 });
  const ok = run(ws, ['ensure-browser'], { VELORA_VIDEO_BROWSER: browser });
  assert.deepEqual(ok.last, { event: 'done' });
  const missing = run(ws, ['ensure-browser'], { VELORA_VIDEO_BROWSER: path.join(ws.dir, 'none') });
  assert.equal(missing.last.event, 'error');
  assert.match(missing.last.message, /не запускается/);
});

test('a kept bundle: made in its folder and left there, then drawn from without bundling', () => {
  const ws = workspace();
  const kept = path.join(ws.project, '.velora-cache', 'bundle');
  fs.mkdirSync(kept, { recursive: true });
  fs.writeFileSync(path.join(kept, 'stale.js'), 'old');
  const cases = [
    ['made anew', { VELORA_VIDEO_BUNDLE: kept, VELORA_VIDEO_BUNDLE_READY: '0' }, true],
    ['drawn from', { VELORA_VIDEO_BUNDLE: kept, VELORA_VIDEO_BUNDLE_READY: '1' }, false],
  ];
  for (const [name, env, bundles] of cases) {
    const r = run(ws, ['stills', ws.project, 'Main', '0'], env);
    assert.equal(r.last.event, 'done', name);
    assert.equal(r.calls.some((c) => c.call === 'bundle'), bundles, name);
    assert.equal(r.calls.find((c) => c.call === 'selectComposition').serveUrl, kept, name);
    assert.ok(fs.existsSync(path.join(kept, 'index.html')), name);
    assert.ok(!fs.existsSync(path.join(kept, 'stale.js')), name);
  }
  // Said to be current but not there: bundled into its place.
  fs.rmSync(kept, { recursive: true, force: true });
  const again = run(ws, ['stills', ws.project, 'Main', '0'], { VELORA_VIDEO_BUNDLE: kept, VELORA_VIDEO_BUNDLE_READY: '1' });
  assert.equal(again.calls.filter((c) => c.call === 'bundle').length, 1);
  assert.equal(again.calls.find((c) => c.call === 'bundle').dir, kept);
  assert.ok(fs.existsSync(path.join(kept, 'index.html')));
});
