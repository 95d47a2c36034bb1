// What the browser test and the browser benchmark share: our host as a child process
// (listener.cpp), the page (page.js bundled with esbuild, served from 127.0.0.1) and
// Debian's headless Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

// Our side's listener binary (named by CMake, or by the benchmark).
export const listenerPath = () => process.env.ND_BROWSER_LISTENER;

// Limits. The page's own deadline covers dial, identify and ping on loopback (a few round
// trips; the rest is Chromium and a sanitizer build of our host on a busy machine); the
// caller's limit on the same steps is longer, so that the page's clearer error wins.
export const PAGE_DEADLINE_MS = 20_000;
const EVALUATE_MS = PAGE_DEADLINE_MS + 10_000;
// Our host's start: listeners open at once; a sanitizer build starts in well under this.
export const LISTENER_START_MS = 15_000;
// Loading the page and its bundle from loopback.
const PAGE_LOAD_MS = 15_000;
// A host closes its connections and listeners at once; a sanitizer build's exit (leak
// check) takes a moment more.
const LISTENER_EXIT_MS = 10_000;

// `promise`, or a rejection telling `why` once `ms` have passed.
export function within(promise, ms, why) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${why}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A child process that speaks JSON lines on stdout. Closing its stdin ends ours
// (listener.cpp); close() kills it if it does not end by itself.
export class LineProcess {
  constructor(bin, args) {
    this.proc = spawn(bin, args, { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, sig) => resolve(sig ?? code)));
    this.proc.on("error", (e) => this.fail(e));
    this.exited.then((how) => this.fail(new Error(`${path.basename(bin)} ended (${how})`)));
    readline.createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const w = this.waiters.shift();
      if (w) w.resolve(line);
      else this.lines.push(line);
    });
  }
  fail(e) {
    this.failed = e;
    for (const w of this.waiters.splice(0)) w.reject(e);
  }
  async next(ms, why) {
    if (!this.lines.length && this.failed) throw this.failed;
    const line = this.lines.length
      ? this.lines.shift()
      : await within(new Promise((resolve, reject) => this.waiters.push({ resolve, reject })), ms, why);
    return JSON.parse(line);
  }
  send(line) {
    this.proc.stdin.write(line + "\n");
  }
  async close() {
    this.proc.stdin.end();
    try {
      await within(this.exited, LISTENER_EXIT_MS, "exit after stdin closed");
    } catch {
      this.proc.kill("SIGKILL");
      await this.exited;
    }
  }
}

// Our host listening on `addrs`, with its first line ({"id","agent","listen","error"}).
export async function startListener(addrs) {
  const listener = new LineProcess(listenerPath(), addrs);
  try {
    const hello = await listener.next(LISTENER_START_MS, "our host's listen addresses");
    if (hello.error !== null) throw new Error(`our host did not start: ${hello.error}`);
    return { listener, hello };
  } catch (e) {
    await listener.close();
    throw e;
  }
}

// The page server on 127.0.0.1 and Chromium. Returns { base, browser, close }; close()
// ends both and may be called whatever happened before.
export async function startBrowser() {
  const bundle = await esbuild.build({
    entryPoints: [path.join(here, "page.js")], bundle: true, write: false, format: "esm",
    platform: "browser", logLevel: "silent",
  });
  const files = {
    "/": ["text/html; charset=utf-8",
      '<!doctype html><meta charset="utf-8"><title>libp2p peer</title><script type="module" src="/peer.js"></script>'],
    "/peer.js": ["text/javascript; charset=utf-8", bundle.outputFiles[0].contents],
    "/favicon.ico": ["image/x-icon", ""],
  };
  const server = http.createServer((req, res) => {
    const f = files[new URL(req.url, "http://x").pathname];
    if (!f) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": f[0] });
    res.end(f[1]);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  let browser;
  const close = async () => {
    await browser?.close();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  };
  try {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--no-first-run"],
    });
  } catch (e) {
    await close();
    throw e;
  }
  return { base: `http://127.0.0.1:${server.address().port}`, browser, close };
}

// A fresh page dials `addr` (with /p2p/), waits for identify and pings (page.js). The
// page's result, with `console` (what the page printed) added. `whileOpen(result)` runs
// while the page and its connection are still up; the page is closed after.
export async function dialFromPage(browser, base, addr, whileOpen = async () => {}) {
  const page = await browser.newPage();
  const console = [];
  page.on("console", (m) => console.push(m.text()));
  try {
    await page.goto(base + "/", { timeout: PAGE_LOAD_MS });
    await page.waitForFunction(() => typeof window.dialIdentifyPing === "function", null, { timeout: PAGE_LOAD_MS });
    const r = await within(page.evaluate(([a, ms]) => window.dialIdentifyPing(a, ms), [addr, PAGE_DEADLINE_MS]),
      EVALUATE_MS, "the page's dial, identify and ping");
    const result = { ...r, console };
    await whileOpen(result);
    return result;
  } finally {
    await page.close();
  }
}
