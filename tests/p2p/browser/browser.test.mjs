// js-libp2p in Debian's headless Chromium dials our peer host: identify and ping complete
// in both directions. The page (page.js, bundled by harness.mjs with esbuild) is served
// from loopback by this test; our side is p2p_browser_listener (listener.cpp), whose path
// comes in ND_BROWSER_LISTENER. All traffic stays on 127.0.0.1.
//
// Each case prints "BENCH browser <transport>: dial to identify <ms> ms" (the page's own
// measure, from the start of its dial to identify of our host); nothing is asserted of it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { dialFromPage, listenerPath, startBrowser, startListener } from "./harness.mjs";

// Our side's identify of the browser peer runs beside the page's; it has long been done
// when the page's ping returns, so this only guards against a lost answer.
const OUR_IDENTIFY_MS = 10_000;

let chromium;

before(async () => {
  assert.ok(listenerPath(), "ND_BROWSER_LISTENER names the p2p_browser_listener binary");
  chromium = await startBrowser();
});

after(async () => {
  await chromium?.close();
});

// Our host listens on `listenAddrs`; the page dials the address of it that `pick` chooses.
async function dialFromBrowser(t, name, listenAddrs, pick) {
  const { listener, hello } = await startListener(listenAddrs);
  try {
    const listen = hello.listen.find(pick);
    assert.ok(listen, `a ${name} address among ${hello.listen}`);
    const addr = `${listen}/p2p/${hello.id}`;
    const r = await dialFromPage(chromium.browser, chromium.base, addr, async (r) => {
      const about = `${JSON.stringify(r)}\npage console:\n${r.console.join("\n")}`;
      assert.equal(r.error, null, about);
      assert.equal(r.remotePeer, hello.id, about);
      assert.ok(r.remoteAddr.startsWith(listen), about);
      // The browser learned our agent version and protocols through identify, and ping
      // came back.
      assert.equal(r.agent, hello.agent, about);
      for (const p of ["/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"]) assert.ok(r.protocols.includes(p), `${p}: ${about}`);
      assert.ok(Number.isFinite(r.rttMs) && r.rttMs >= 0, about);
      // Our host identified the browser peer on the same, still open connection.
      listener.send(`${r.self} ${OUR_IDENTIFY_MS}`);
      const seen = await listener.next(OUR_IDENTIFY_MS + 5_000, "our host's identify of the browser peer");
      assert.equal(seen.error, undefined, JSON.stringify(seen));
      assert.equal(seen.agent, r.selfAgent);
      assert.ok(seen.agent.startsWith("js-libp2p/3.5.2 browser/"), seen.agent);
      for (const p of ["/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"]) {
        assert.ok(seen.protocols.includes(p), JSON.stringify(seen));
      }
      assert.equal(seen.connections, 1);
    });
    t.diagnostic(`BENCH browser ${name}: dial to identify ${r.identifyMs.toFixed(1)} ms, ping ${r.rttMs} ms`);
  } finally {
    await listener.close();
  }
}

test("js-libp2p in Chromium dials our host over WebSocket: identify and ping both ways", async (t) => {
  await dialFromBrowser(t, "ws", ["/ip4/127.0.0.1/tcp/0/ws"], (a) => a.endsWith("/ws"));
});

// The browser checks our certificate against the address's certhashes only (no system
// roots), as a browser on the internet would. No Chromium flag is needed for this on
// loopback (http://127.0.0.1 is a secure context).
test("js-libp2p in Chromium dials our host over WebTransport: identify and ping both ways", async (t) => {
  await dialFromBrowser(t, "webtransport", ["/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1/webtransport"],
    (a) => a.includes("/quic-v1/webtransport/certhash/"));
});
