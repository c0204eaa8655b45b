// Starts `tallywick --serve` in a private home with its own keyring, and Debian's
// Chromium driven by playwright-core. Everything stays on loopback.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";

const here = path.dirname(fileURLToPath(import.meta.url));
const SERVE_LINE = /^Tallywick is serving (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))$/;

export const START_BOUND_MS = 90_000;
export const STOP_BOUND_MS = 20_000;

export function programPath() {
  const bin = process.env.TALLYWICK_BIN;
  if (!bin || !existsSync(bin)) throw new Error(`TALLYWICK_BIN does not name the built program: ${bin}`);
  return bin;
}

export function artifactsDir() {
  const dir = process.env.TW_E2E_ARTIFACTS || path.join(tmpdir(), "tallywick-e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function makeHome() {
  const root = mkdtempSync(path.join(tmpdir(), "tallywick-e2e-"));
  const home = path.join(root, "home");
  mkdirSync(home, { recursive: true });
  return { root, home, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// The server runs in its own process group so that it, the bus and the keyring all stop together.
// `command` replaces the program and its options (a test's own server of the page).
export async function startServer({ home, args = [], env = {}, command = null }) {
  const childEnv = { ...process.env };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TALLYWICK_RUN_CONTEXT_PATH"]) {
    delete childEnv[name];
  }
  Object.assign(childEnv, {
    HOME: home,
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_RUNTIME_DIR: home,
  }, env);
  // A session bus without service activation: only the keyring we start answers for
  // the Secret Service (an activated one would come up locked and race ours).
  const busConfig = path.join(home, "session-bus.conf");
  writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${home}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const child = spawn("dbus-run-session",
    [`--config-file=${busConfig}`, "--", "sh", path.join(here, "keyring-serve.sh"),
      ...(command || [programPath(), "--serve", ...args])],
    { env: childEnv, detached: true, stdio: ["ignore", "pipe", "pipe"] });

  const stdoutLines = [];
  let stderr = "";
  let pending = "";
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  child.stderr.on("data", (chunk) => { stderr += chunk; });

  const served = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no serve line within bound; stderr:\n${stderr}`)), START_BOUND_MS);
    child.stdout.on("data", (chunk) => {
      pending += chunk;
      let newline;
      while ((newline = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        stdoutLines.push(line);
        const match = SERVE_LINE.exec(line);
        if (match) {
          clearTimeout(timer);
          resolve({ url: match[1], port: Number(match[2]), token: match[3] });
        }
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`server ended before serving (code ${code}, signal ${signal}); stderr:\n${stderr}`));
    });
  });

  const origin = `http://127.0.0.1:${served.port}`;
  return {
    ...served,
    origin,
    stdoutLines,
    stderr: () => stderr,
    // A call as the page makes it.
    async call(method, ...callArgs) {
      const response = await fetch(`${origin}/api/${method}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tallywick-Token": served.token },
        body: JSON.stringify(callArgs),
      });
      return { status: response.status, body: await response.json() };
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      try { process.kill(-child.pid, "SIGTERM"); } catch { /* already gone */ }
      const timer = setTimeout(() => { try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ } }, STOP_BOUND_MS);
      const result = await exited;
      clearTimeout(timer);
      try { process.kill(-child.pid, "SIGKILL"); } catch { /* the whole group is gone */ }
      return result;
    },
  };
}

export function chromiumPath() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch { /* try the next */ }
  }
  throw new Error("no chromium on PATH");
}

export async function launchBrowser() {
  const { chromium } = await import("playwright-core");
  const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      ...(isRoot ? ["--no-sandbox"] : []),
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
  });
}

// Waits for a condition with a generous bound; the condition decides, not the clock.
export async function waitFor(check, what, boundMs = 30_000) {
  const deadline = Date.now() + boundMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
