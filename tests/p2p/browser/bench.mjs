// Benchmark (figures only, nothing asserted): new connection + identify to our peer host's
// listener, dialled by our host (p2p_host_cli, a fresh host per round, timed inside it
// from the start of Connect to its end, which waits for identify) and by js-libp2p in
// Debian's headless Chromium (a fresh node per round, timed by the page from the start of
// its dial to identify of our host). Rounds alternate between the two; the median counts.
//   ND_BUILD_DIR=build node bench.mjs [ROUNDS]
// Prints per transport:
//   BENCH browser <transport>: ours <ms> ms, Chromium js-libp2p <ms> ms, median of <n>
// All traffic on 127.0.0.1.
import path from "node:path";
import { LineProcess, dialFromPage, startBrowser, startListener } from "./harness.mjs";

const build = process.env.ND_BUILD_DIR;
if (!build) {
  console.error("ND_BUILD_DIR names a build with the tests");
  process.exit(2);
}
process.env.ND_BROWSER_LISTENER ??= path.join(build, "tests/p2p/browser/p2p_browser_listener");
const HOST_CLI = path.join(build, "tests/p2p/p2p_host_cli");
const ROUNDS = Number(process.argv[2] ?? 15);
// One dial of ours: the host's own per-address limit on loopback is 5 s; the rest is the
// process's start and end.
const OURS_MS = 20_000;

const TRANSPORTS = [
  { name: "ws", listen: ["/ip4/127.0.0.1/tcp/0/ws"], pick: (a) => a.endsWith("/ws") },
  { name: "webtransport", listen: ["/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1/webtransport"],
    pick: (a) => a.includes("/quic-v1/webtransport/certhash/") },
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function oursOnce(id, addr) {
  const cli = new LineProcess(HOST_CLI, [id, addr, "--hold", "0"]);
  try {
    const out = await cli.next(OURS_MS, "p2p_host_cli's connect");
    if (out.error !== null) throw new Error(`our dial: ${out.error}`);
    return out.elapsed_ms;
  } finally {
    await cli.close();
  }
}

async function chromiumOnce(chromium, addr) {
  const r = await dialFromPage(chromium.browser, chromium.base, addr);
  if (r.error !== null) throw new Error(`Chromium's dial: ${r.error}`);
  return r.identifyMs;
}

let status = 0;
const chromium = await startBrowser();
try {
  for (const t of TRANSPORTS) {
    let started;
    try {
      started = await startListener(t.listen);
    } catch (e) {
      console.log(`BENCH browser ${t.name}: failed: ${e.message}`);
      status = 1;
      continue;
    }
    const { listener, hello } = started;
    try {
      const listen = hello.listen.find(t.pick);
      if (!listen) {
        // A build whose host lacks the transport (the test, not this, fails for it).
        console.log(`BENCH browser ${t.name}: not measured, no such listen address among ${hello.listen}`);
        continue;
      }
      const addr = `${listen}/p2p/${hello.id}`;
      // One round of each first, not counted: page, bundle and binaries come into cache.
      await oursOnce(hello.id, addr);
      await chromiumOnce(chromium, addr);
      const ours = [];
      const theirs = [];
      for (let i = 0; i < ROUNDS; ++i) {
        ours.push(await oursOnce(hello.id, addr));
        theirs.push(await chromiumOnce(chromium, addr));
      }
      console.log(`BENCH browser ${t.name}: ours ${median(ours).toFixed(2)} ms, ` +
        `Chromium js-libp2p ${median(theirs).toFixed(2)} ms, median of ${ROUNDS}`);
    } catch (e) {
      console.log(`BENCH browser ${t.name}: failed: ${e.message}`);
      status = 1;
    } finally {
      await listener.close();
    }
  }
} finally {
  await chromium.close();
}
process.exit(status);
