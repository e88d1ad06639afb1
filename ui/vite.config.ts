/// <reference types="vitest" />
import { availableParallelism } from "node:os";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { skillPackPlugin } from "./skills/plugin";

const root = __dirname;

// Shared code is split by role, so each page preloads only what it uses: the
// overlay needs the language and shell client, not React.
function sharedChunk(id: string): string | undefined {
  const path = id.split("\\").join("/");
  if (/\/node_modules\/(react|react-dom|scheduler)\//.test(path)) return "AppErrorBoundary";
  if (path.includes("/src/errors/") || path.endsWith("/src/platform/theme.ts")) return "AppErrorBoundary";
  if (path.endsWith("/src/ipc/window.ts")) return "window";
  // English is loaded only when it is wanted: a chunk of its own, apart from the Russian default.
  if (path.includes("/src/i18n/en/")) return "locale-en";
  if (path.includes("/src/i18n/") && !path.endsWith("/useDictionary.ts")) return "locale";
  if (path.includes("/src/ipc/") || path.endsWith("/src/platform/storage.ts")) return "locale";
  return undefined;
}

// The main window's first frame is its static boot screen, styled in the page itself; it waits for
// nothing the page asks for later:
// - the start-up scripts are fetched at once but started only after the first frame, so their
//   compiling does not hold it back. A window that is not on screen draws no frame: its scripts
//   start at once, and a frame that does not come within START_AT_THE_LATEST_MS no longer waits;
// - the stylesheet and the fonts are asked for by that start, not in the markup: a stylesheet or a
//   font still loading holds the first frame back wherever the page names it. The entry script runs
//   once the stylesheet is in (or failed), as a script named after it in the markup would.
const START_AT_THE_LATEST_MS = 150;
const BOOT_FONTS = [/^fonts\/golos-text-latin-wght-normal-[^/]*\.woff2$/];
const PUBLIC_BOOT_FONTS = ["/fonts/velora-signs.woff2"];

function scriptsAfterFirstFrame(): Plugin {
  return {
    name: "velora-scripts-after-first-frame",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.path.endsWith("/index.html") || !ctx.bundle) return html;
        const entries: string[] = [];
        let rest = html.replace(/[ \t]*<script type="module" crossorigin src="([^"]+)"><\/script>\n?/g, (_, src: string) => {
          entries.push(src);
          return "";
        });
        if (entries.length !== 1) throw new Error(`index.html: expected one entry script, found ${entries.length}`);
        const scripts: string[] = [entries[0]];
        rest = rest.replace(/[ \t]*<link rel="modulepreload" crossorigin href="([^"]+)">\n?/g, (_, href: string) => {
          scripts.push(href);
          return "";
        });
        const fonts = BOOT_FONTS.map((pattern) => {
          const file = Object.keys(ctx.bundle!).find((name) => pattern.test(name));
          if (!file) throw new Error(`index.html: no boot screen font matches ${pattern}`);
          return `/${file}`;
        });
        const sheets: string[] = [];
        rest = rest.replace(/[ \t]*<link rel="stylesheet" crossorigin href="([^"]+)">\n?/g, (_, href: string) => {
          sheets.push(href);
          return "";
        });
        if (/<link rel="stylesheet"/.test(rest)) throw new Error("index.html: a stylesheet the start does not ask for");
        const preloads = scripts.map((href) => `<link rel="preload" as="script" crossorigin href="${href}">`);
        const start = `<script>(() => {
      const entry = ${JSON.stringify(entries[0])};
      const sheets = ${JSON.stringify(sheets)};
      const fonts = ${JSON.stringify([...fonts, ...PUBLIC_BOOT_FONTS])};
      let started = false;
      const add = (tag, attributes) => {
        const element = document.createElement(tag);
        for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
        document.head.append(element);
        return element;
      };
      const start = () => {
        if (started) return;
        started = true;
        for (const href of fonts) add("link", { rel: "preload", as: "font", type: "font/woff2", crossorigin: "", href });
        let waiting = sheets.length;
        const settled = () => {
          if (--waiting <= 0) add("script", { type: "module", crossorigin: "", src: entry });
        };
        for (const href of sheets) {
          const sheet = add("link", { rel: "stylesheet", crossorigin: "", href });
          sheet.addEventListener("load", settled, { once: true });
          sheet.addEventListener("error", settled, { once: true });
        }
        if (!sheets.length) settled();
      };
      if (document.visibilityState !== "visible") return start();
      requestAnimationFrame(() => setTimeout(start, 0));
      setTimeout(start, ${START_AT_THE_LATEST_MS});
    })();</script>`;
        return rest.replace("</head>", `  ${[...preloads, start].join("\n    ")}\n  </head>`);
      },
    },
  };
}

// Four pages, one per window; the worklet sits in public/ because the audio
// context loads it by its fixed path from the page's own origin.
export default defineConfig({
  plugins: [react(), skillPackPlugin(resolve(root, "skills")), scriptsAfterFirstFrame()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    // Every file is served from the executable's asset table: no inline data
    // URLs for fonts or images, so the content policy stays simple.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        panel: resolve(root, "panel.html"),
        "panel-menu": resolve(root, "panel-menu.html"),
        overlay: resolve(root, "overlay.html"),
      },
      output: {
        manualChunks: sharedChunk,
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) =>
          /\.(woff2?|ttf|otf)$/i.test(info.name ?? "")
            ? "fonts/[name]-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["src/testing/setup.ts"],
    // Many cases drive the real velora-tool while the native suites run beside
    // them; on a busy 2-core machine a single tool start can take seconds.
    testTimeout: 30_000,
    // By default one core is left to Vitest's own process, which mostly waits: on a 2-core
    // machine that meant one worker and half the machine idle.
    maxWorkers: availableParallelism(),
    minWorkers: 1,
  },
});
