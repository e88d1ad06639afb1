// Bundles and renders a video project with the runtime's own packages. The program reads only the
// last line this script writes to standard output: one JSON event per line, "done" or "error" last.
//
//   node render.mjs ensure-browser
//   node render.mjs compositions <project>
//   node render.mjs stills <project> <composition> [frame | s:seconds]...
//   node render.mjs render <project> <composition> <output.mp4>
//
// The browser is never downloaded: VELORA_VIDEO_BROWSER names the Chromium executable, and every
// renderer call is given it.
//
// VELORA_VIDEO_BUNDLE names the folder where the project's bundle is kept between runs: with
// VELORA_VIDEO_BUNDLE_READY=1 the program has found the bundle there current and it is drawn from
// as it is; otherwise the project is bundled into that folder, which the program then stamps.
// Without it every run bundles into a temporary folder of its own.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const runtimeDir = path.dirname(fileURLToPath(import.meta.url));
const runtimeModules = path.join(runtimeDir, 'node_modules');
const requireFromRuntime = createRequire(path.join(runtimeDir, 'package.json'));
const browserExecutable = process.env.VELORA_VIDEO_BROWSER || null;
const keptBundle = process.env.VELORA_VIDEO_BUNDLE || null;
const keptBundleReady = process.env.VELORA_VIDEO_BUNDLE_READY === '1';
const bundles = [];

const emit = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const TRACE_LINE =
  /^\s+(No description file|resolve |looking for modules|using description file|Field '|.+ doesn't exist|.+ is not a directory|existing directory|Parsed request|single file module|relative path|as directory|no extension|\[.+\]$)/;

export function tidy(text) {
  return String(text)
    .split(/\r?\n/)
    .filter((line) => !TRACE_LINE.test(line))
    .slice(0, 14)
    .join('\n')
    .slice(0, 3000);
}

function dropBundles() {
  while (bundles.length) {
    const dir = bundles.pop();
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // a bundle that cannot be removed is left to the system's temporary-file cleanup
    }
  }
}

class Failure extends Error {
  constructor(message, extra = {}) {
    super(message);
    this.extra = extra;
  }
}

function fail(message, extra = {}) {
  throw new Failure(message, extra);
}

async function load(name) {
  const resolved = requireFromRuntime.resolve(name);
  return import(pathToFileURL(resolved).href);
}

function round2(x) {
  return Math.round(x * 100) / 100;
}

function record(c) {
  return {
    id: c.id,
    width: c.width,
    height: c.height,
    fps: c.fps,
    durationInFrames: c.durationInFrames,
    seconds: round2(c.durationInFrames / c.fps),
  };
}

function projectArg(value) {
  if (!value) fail('Не указан проект');
  return path.resolve(value);
}

async function bundleProject(project) {
  if (keptBundle && keptBundleReady && fs.existsSync(path.join(keptBundle, 'index.html'))) {
    emit({ event: 'progress', stage: 'bundle', progress: 1 });
    return keptBundle;
  }
  const entries = ['src/index.ts', 'src/index.tsx', 'src/index.js', 'src/index.jsx'];
  const entry = entries.map((e) => path.join(project, e)).find((p) => fs.existsSync(p));
  if (!entry) fail('В проекте нет src/index.ts: ' + project);
  const publicDir = path.join(project, 'public');
  const { bundle } = await load('@remotion/bundler');
  let shownTens = -1;
  if (keptBundle) fs.rmSync(keptBundle, { recursive: true, force: true });
  const serveUrl = await bundle({
    ...(keptBundle ? { outDir: keptBundle } : {}),
    entryPoint: entry,
    rootDir: runtimeDir,
    publicDir: fs.existsSync(publicDir) ? publicDir : null,
    enableCaching: true,
    onProgress: (percent) => {
      const tens = Math.floor(percent / 10);
      if (tens !== shownTens) {
        shownTens = tens;
        emit({ event: 'progress', stage: 'bundle', progress: percent / 100 });
      }
    },
    webpackOverride: (config) => {
      const others = (config.resolve?.modules ?? []).filter((m) => m !== 'node_modules');
      return {
        ...config,
        resolve: { ...config.resolve, modules: [runtimeModules, 'node_modules', ...others] },
        resolveLoader: { ...config.resolveLoader, modules: [runtimeModules, 'node_modules'] },
      };
    },
  });
  if (!keptBundle) bundles.push(serveUrl);
  pruneBundleCache();
  return serveUrl;
}

export function pruneBundleCache() {
  const cache = path.join(runtimeModules, '.cache', 'webpack');
  try {
    for (const env of fs.readdirSync(cache)) {
      const dir = path.join(cache, env);
      const entries = fs
        .readdirSync(dir)
        .map((name) => ({ name, time: fs.statSync(path.join(dir, name)).mtimeMs }))
        .sort((a, b) => b.time - a.time);
      for (const old of entries.slice(2)) fs.rmSync(path.join(dir, old.name), { recursive: true, force: true });
    }
  } catch {
    // no cache yet, or an entry in use by a render beside this one: pruned next time
  }
}

async function pickComposition(serveUrl, id) {
  const renderer = await load('@remotion/renderer');
  try {
    return await renderer.selectComposition({ serveUrl, id, browserExecutable });
  } catch (err) {
    let ids = [];
    try {
      ids = (await renderer.getCompositions(serveUrl, { browserExecutable })).map((c) => c.id);
    } catch {
      ids = [];
    }
    fail('Композиции «' + id + '» нет. Есть: ' + (ids.length ? ids.join(', ') : 'ни одной'), {
      detail: String(err?.message ?? err).slice(0, 1500),
    });
  }
}

export function chooseFrames(args, composition) {
  const last = composition.durationInFrames - 1;
  const given = args.length ? args : [0, Math.floor(last / 2), last];
  const frames = [];
  for (const a of given) {
    const text = String(a);
    const n = text.startsWith('s:') ? Number(text.slice(2)) * composition.fps : Number(text);
    if (!Number.isFinite(n) || text.trim() === '') continue;
    const frame = Math.min(Math.max(Math.round(n), 0), last);
    if (!frames.includes(frame)) frames.push(frame);
    if (frames.length === 12) break;
  }
  return frames;
}

export function coverPath(output) {
  const m = /\.[^./\\]*$/.exec(output);
  return m ? output.slice(0, m.index) + '.jpg' : output + '.jpg';
}

async function ensureBrowser() {
  if (!browserExecutable) fail('Не указан браузер для рендера (VELORA_VIDEO_BROWSER)');
  const run = spawnSync(browserExecutable, ['--headless', '--no-sandbox', '--version'], {
    encoding: 'utf8',
    timeout: 60000,
  });
  if (run.error || run.status !== 0) {
    fail('Браузер ' + browserExecutable + ' не запускается: ' + tidy(run.error?.message ?? run.stderr ?? ''));
  }
  emit({ event: 'progress', stage: 'browser', progress: 1 });
  return {};
}

async function compositions(project) {
  const serveUrl = await bundleProject(project);
  const renderer = await load('@remotion/renderer');
  const all = await renderer.getCompositions(serveUrl, { browserExecutable });
  return { compositions: all.map(record) };
}

async function stills(project, id, frameArgs) {
  if (!id) fail('Не указана композиция');
  const serveUrl = await bundleProject(project);
  const composition = await pickComposition(serveUrl, id);
  const frames = chooseFrames(frameArgs, composition);
  const dir = path.join(project, 'out', 'stills');
  fs.mkdirSync(dir, { recursive: true });
  const renderer = await load('@remotion/renderer');
  const done = [];
  for (const frame of frames) {
    const output = path.join(dir, `${composition.id}-f${String(frame).padStart(4, '0')}.png`);
    await renderer.renderStill({ composition, serveUrl, output, frame, imageFormat: 'png', browserExecutable });
    done.push({ frame, seconds: round2(frame / composition.fps), path: output });
    emit({ event: 'progress', stage: 'stills', progress: done.length / frames.length });
  }
  return { composition: record(composition), stills: done };
}

async function render(project, id, outputArg) {
  if (!id) fail('Не указана композиция');
  const serveUrl = await bundleProject(project);
  const composition = await pickComposition(serveUrl, id);
  const output = outputArg ? path.resolve(outputArg) : path.join(project, 'out', `${composition.id}.mp4`);
  fs.mkdirSync(path.dirname(output), { recursive: true });
  const renderer = await load('@remotion/renderer');
  let shown = -1;
  await renderer.renderMedia({
    composition,
    serveUrl,
    codec: 'h264',
    crf: 18,
    pixelFormat: 'yuv420p',
    colorSpace: 'bt709',
    outputLocation: output,
    browserExecutable,
    onProgress: ({ progress }) => {
      const step = Math.floor(progress * 20);
      if (step !== shown) {
        shown = step;
        emit({ event: 'progress', stage: 'render', progress });
      }
    },
  });
  const cover = coverPath(output);
  await renderer.renderStill({
    composition,
    serveUrl,
    output: cover,
    frame: 0,
    imageFormat: 'jpeg',
    jpegQuality: 90,
    browserExecutable,
  });
  return { composition: record(composition), output, cover, bytes: fs.statSync(output).size };
}

async function main(argv) {
  const [command, ...rest] = argv;
  switch (command) {
    case 'ensure-browser':
      return ensureBrowser();
    case 'compositions':
      return compositions(projectArg(rest[0]));
    case 'stills':
      return stills(projectArg(rest[0]), rest[1], rest.slice(2));
    case 'render':
      return render(projectArg(rest[0]), rest[1], rest[2]);
    default:
      fail('Неизвестная команда: ' + (command || '(пусто)'));
  }
}

const invokedDirectly = process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url);
if (invokedDirectly) {
  try {
    const result = await main(process.argv.slice(2));
    dropBundles();
    emit({ event: 'done', ...result });
  } catch (err) {
    dropBundles();
    if (err instanceof Failure) {
      emit({ event: 'error', message: tidy(err.message), ...err.extra });
    } else {
      const message = err instanceof Error ? err.message : String(err);
      const stack = err instanceof Error && err.stack ? err.stack.split('\n').slice(0, 12).join('\n') : undefined;
      emit({ event: 'error', message: tidy(message), ...(stack ? { stack } : {}) });
    }
    process.exitCode = 1;
  }
}
