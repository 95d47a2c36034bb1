// The browser side of the test: js-libp2p (WebSocket and WebTransport, Noise, yamux,
// identify, ping) bundled for the page by esbuild (browser.test.mjs builds it).
//
// window.dialIdentifyPing(addr, timeoutMs) dials the multiaddress `addr` (with /p2p/),
// waits for identify of that peer, pings it and resolves to
//   { self, selfAgent, remotePeer, agent, protocols, identifyMs, rttMs, remoteAddr, error }
// It never rejects: a failure is `error` ("<stage>: <message>"), with the figures learned
// before it. The node stays up (window.node) so the other side can still look at the
// connection; closing the page ends it. Opening the page as /?addr=ADDR&timeout=MS runs
// the same and leaves the outcome in window.result and on the console as one JSON line.
import { noise } from "@chainsafe/libp2p-noise";
import { yamux } from "@chainsafe/libp2p-yamux";
import { identify } from "@libp2p/identify";
import { ping } from "@libp2p/ping";
import { webSockets } from "@libp2p/websockets";
import { webTransport } from "@libp2p/webtransport";
import { multiaddr } from "@multiformats/multiaddr";
import { createLibp2p } from "libp2p";
import { userAgent } from "libp2p/user-agent";

function describe(e) {
  const inner = Array.isArray(e?.errors) && e.errors.length ? ` [${e.errors.map(describe).join("; ")}]` : "";
  return `${e?.name ?? "Error"}: ${e?.message ?? String(e)}${inner}`;
}

async function dialIdentifyPing(addr, timeoutMs) {
  const result = { self: null, selfAgent: userAgent(), remotePeer: null, agent: null, protocols: null,
    identifyMs: null, rttMs: null, remoteAddr: null, error: null };
  let stage = "start";
  try {
    const ma = multiaddr(addr);
    const target = ma.getComponents().findLast((c) => c.name === "p2p")?.value;
    if (!target) throw new Error(`no /p2p/ component in ${addr}`);
    const node = await createLibp2p({
      addresses: { listen: [] },
      transports: [webSockets(), webTransport()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      // The default gater of browsers refuses loopback and plain ws:// addresses; the
      // peer under test is on loopback.
      connectionGater: { denyDialMultiaddr: () => false },
      services: { identify: identify(), ping: ping() },
    });
    window.node = node;
    result.self = node.peerId.toString();
    // Every step below is bounded by the one deadline the caller gave.
    const signal = AbortSignal.timeout(timeoutMs);
    const identified = new Promise((resolve, reject) => {
      node.addEventListener("peer:identify", (ev) => {
        if (ev.detail.peerId.toString() === target) resolve(ev.detail);
      });
      signal.addEventListener("abort", () => reject(new Error(`no identify within ${timeoutMs} ms`)));
    });
    identified.catch(() => {});
    stage = "dial";
    const t0 = performance.now();
    const conn = await node.dial(ma, { signal });
    result.remotePeer = conn.remotePeer.toString();
    result.remoteAddr = conn.remoteAddr.toString();
    stage = "identify";
    const id = await identified;
    result.identifyMs = performance.now() - t0;
    result.agent = id.agentVersion ?? null;
    result.protocols = [...id.protocols].sort();
    stage = "ping";
    result.rttMs = await node.services.ping.ping(ma, { signal });
  } catch (e) {
    result.error = `${stage}: ${describe(e)}`;
  }
  return result;
}

window.dialIdentifyPing = dialIdentifyPing;

const query = new URLSearchParams(location.search);
if (query.has("addr")) {
  dialIdentifyPing(query.get("addr"), Number(query.get("timeout") ?? 20000)).then((r) => {
    window.result = r;
    console.log(JSON.stringify(r));
  });
}
