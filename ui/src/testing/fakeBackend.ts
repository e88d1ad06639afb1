// Starts the standalone fake backend for a suite or a benchmark and answers the
// page's `api_request` in the fake shell with real HTTP requests to it, signed in
// as one account. Skips cleanly when the program is not built.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { resolve } from "node:path";
import { fail, ok, type FakeShell } from "./fakeShell";

export const FAKE_BACKEND = process.env.VELORA_FAKE_BACKEND ?? resolve(__dirname, "../../../build/release/testing/fake_backend/velora-fake-backend");
export const fakeBackendBuilt = existsSync(FAKE_BACKEND);
export const FAKE_BACKEND_MISSING = " (skipped: the fake backend is not built; run cmake --build build/release --target velora-fake-backend)";

export interface RunningBackend {
  base: string;
  token: string;
  child: ChildProcess;
  /** A control or public call: POST with a JSON body, or GET without one. */
  control(path: string, body?: unknown): Promise<unknown>;
  /** Makes the fake shell answer `api_request` through this backend. */
  answer(shell: FakeShell): void;
  stop(): void;
}

export async function startFakeBackend(): Promise<RunningBackend> {
  const child = spawn(FAKE_BACKEND, [], { stdio: ["ignore", "pipe", "ignore"] });
  const stop = () => void child.kill();
  process.once("exit", stop);
  const line = await new Promise<string>((done) => createInterface({ input: child.stdout! }).once("line", done));
  const port = /\d+/.exec(line)?.[0];
  if (!port) throw new Error(`the fake backend did not print its port: ${line}`);
  const base = `http://127.0.0.1:${port}`;
  const control = (path: string, body?: unknown) =>
    fetch(base + path, body === undefined ? {} : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }).then((r) => r.json());
  await control("/_control/accounts", { email: "suite@example.com", password: "secret" });
  const login = (await control("/auth/login", { email: "suite@example.com", password: "secret" })) as { access_token: string };
  const backend: RunningBackend = {
    base,
    token: login.access_token,
    child,
    control,
    answer(shell) {
      shell.on("api_request", async (args) => {
        const { method, path, body } = args as { method: string; path: string; body: unknown };
        const r = await fetch(base + path, {
          method,
          headers: { authorization: `Bearer ${backend.token}`, "content-type": "application/json" },
          body: method === "GET" ? undefined : JSON.stringify(body ?? null),
        });
        const json = (await r.json().catch(() => null)) as { error?: Record<string, unknown> } | null;
        return r.ok ? ok(json) : fail({ code: "http_error", message: String(r.status), ...(json?.error ?? {}), status: r.status });
      });
    },
    stop,
  };
  return backend;
}
