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

// The main page's stylesheet goes after its static boot screen, which is styled in the page itself:
// a stylesheet in the head holds back the window's first frame until it has loaded, while the
// scripts wait for it wherever it is.
function stylesheetAfterBootScreen(): Plugin {
  return {
    name: "velora-stylesheet-after-boot-screen",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.path.endsWith("/index.html")) return html;
        const links: string[] = [];
        const rest = html.replace(/[ \t]*<link rel="stylesheet"[^>]*>\n?/g, (link) => {
          links.push(link.trim());
          return "";
        });
        return rest.replace("</body>", `  ${links.join("\n    ")}\n  </body>`);
      },
    },
  };
}

// Four pages, one per window; the worklet sits in public/ because the audio
// context loads it by its fixed path from the page's own origin.
export default defineConfig({
  plugins: [react(), skillPackPlugin(resolve(root, "skills")), stylesheetAfterBootScreen()],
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
