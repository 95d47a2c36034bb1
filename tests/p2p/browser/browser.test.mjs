// js-libp2p in Debian's headless Chromium dials our peer host: identify and ping complete
// in both directions. The page (page.js, bundled here with esbuild) is served from
// loopback by this test; our side is p2p_browser_listener (listener.cpp), whose path comes
// in ND_BROWSER_LISTENER. All traffic stays on 127.0.0.1.
//
// Each case prints "BENCH browser <transport>: dial to identify <ms> ms" (the page's own
// measure, from the start of its dial to identify of our host); nothing is asserted of it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const LISTENER = process.env.ND_BROWSER_LISTENER;

// Limits. The page's own deadline covers dial, identify and ping on loopback (a few round
// trips; the rest is Chromium and a sanitizer build of our host on a busy machine); the
// test's limits on the same steps are longer, so that the page's clearer error wins.
const PAGE_DEADLINE_MS = 20_000;
const EVALUATE_MS = PAGE_DEADLINE_MS + 10_000;
// Our host's start: listeners open at once; a sanitizer build starts in well under this.
const LISTENER_START_MS = 15_000;
// Our side's identify of the browser peer runs beside the page's; it has long been done
// when the page's ping returns, so this only guards against a lost answer.
const OUR_IDENTIFY_MS = 10_000;
// Loading the page and its bundle from loopback.
const PAGE_LOAD_MS = 15_000;

// `promise`, or a rejection telling `why` once `ms` have passed.
function within(promise, ms, why) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${why}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Our host as a child process that speaks JSON lines (listener.cpp). Closing its stdin
// ends it; close() kills it if it does not end by itself.
class Listener {
  constructor(addrs) {
    this.proc = spawn(LISTENER, addrs, { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, sig) => resolve(sig ?? code)));
    this.proc.on("error", (e) => this.fail(e));
    this.exited.then((how) => this.fail(new Error(`listener ended (${how})`)));
    readline.createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const w = this.waiters.shift();
      if (w) w.resolve(line);
      else this.lines.push(line);
    });
  }
  fail(e) {
    for (const w of this.waiters.splice(0)) w.reject(e);
  }
  async next(ms, why) {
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
    // A host closes its connections and listeners at once; a sanitizer build's exit
    // (leak check) takes a moment more.
    try {
      await within(this.exited, 10_000, "listener exit after its stdin closed");
    } catch {
      this.proc.kill("SIGKILL");
      await this.exited;
    }
  }
}

let server, base, browser;

before(async () => {
  assert.ok(LISTENER, "ND_BROWSER_LISTENER names the p2p_browser_listener binary");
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
  server = http.createServer((req, res) => {
    const f = files[new URL(req.url, "http://x").pathname];
    if (!f) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": f[0] });
    res.end(f[1]);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  server?.closeAllConnections();
  if (server) await new Promise((r) => server.close(r));
});

// Our host listens on `listenAddr`; the page dials the address of it that `pick` chooses.
async function dialFromBrowser(t, name, listenAddr, pick) {
  const listener = new Listener([listenAddr]);
  const page = await browser.newPage();
  const console = [];
  page.on("console", (m) => console.push(m.text()));
  try {
    const hello = await listener.next(LISTENER_START_MS, "our host's listen addresses");
    assert.equal(hello.error, null, hello.error);
    const listen = hello.listen.find(pick);
    assert.ok(listen, `a ${name} address among ${hello.listen}`);
    const addr = `${listen}/p2p/${hello.id}`;

    await page.goto(base + "/", { timeout: PAGE_LOAD_MS });
    await page.waitForFunction(() => typeof window.dialIdentifyPing === "function", null, { timeout: PAGE_LOAD_MS });
    const r = await within(page.evaluate(([a, ms]) => window.dialIdentifyPing(a, ms), [addr, PAGE_DEADLINE_MS]),
      EVALUATE_MS, "the page's dial, identify and ping");
    const about = `${JSON.stringify(r)}\npage console:\n${console.join("\n")}`;
    assert.equal(r.error, null, about);
    assert.equal(r.remotePeer, hello.id, about);
    assert.ok(r.remoteAddr.startsWith(listen), about);
    // The browser learned our agent version and protocols through identify, and ping
    // came back.
    assert.equal(r.agent, hello.agent, about);
    for (const p of ["/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"]) assert.ok(r.protocols.includes(p), `${p}: ${about}`);
    assert.ok(Number.isFinite(r.rttMs) && r.rttMs >= 0, about);
    // Our host identified the browser peer on the same connection.
    listener.send(`${r.self} ${OUR_IDENTIFY_MS}`);
    const seen = await listener.next(OUR_IDENTIFY_MS + 5_000, "our host's identify of the browser peer");
    assert.equal(seen.error, undefined, JSON.stringify(seen));
    assert.equal(seen.agent, r.selfAgent);
    assert.ok(seen.agent.startsWith("js-libp2p/3.5.2 browser/"), seen.agent);
    for (const p of ["/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"]) assert.ok(seen.protocols.includes(p), JSON.stringify(seen));
    assert.equal(seen.connections, 1);
    t.diagnostic(`BENCH browser ${name}: dial to identify ${r.identifyMs.toFixed(1)} ms, ping ${r.rttMs} ms`);
  } finally {
    await page.close();
    await listener.close();
  }
}

test("js-libp2p in Chromium dials our host over WebSocket: identify and ping both ways", async (t) => {
  await dialFromBrowser(t, "ws", "/ip4/127.0.0.1/tcp/0/ws", (a) => a.endsWith("/ws"));
});
