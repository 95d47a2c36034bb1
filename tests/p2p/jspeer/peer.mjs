// An independent libp2p peer (js-libp2p) for interop tests and the benchmark.
//
//   node_modules/.bin/node peer.mjs [--seed HEX32] [--random] [--listen MA[,MA...]] [--no-stdin]
//        [--transports tcp,quic,ws,relay] [--security noise,tls] [--relay-service]
//        [--autonat v1|v2] [--ws-tls CERT.pem,KEY.pem]
//        [--relay-reserve-all] [--relay-limit SECONDS,BYTES] [--relay-deny-connect]
//        [--hold-stream MA,MS]
//
// With --no-stdin it reads no commands and runs until it is killed (for background use).
// Speaks TCP + Noise + yamux, identify and ping by default. --transports picks the
// transports (ws dials and listens on WebSocket; relay is the circuit relay v2 client
// transport, which also answers the stop protocol), --security the connection
// encrypters in order of preference, --relay-service runs a circuit relay v2 service,
// --autonat the AutoNAT service of that version, --ws-tls serves WebSocket listeners over
// TLS with that certificate (for /tls/ws and /wss listen addresses). With the relay
// service, --relay-reserve-all gives every connecting peer a reservation (peers that make
// none, like our host, can then be reached through the relay) and --relay-limit sets the
// limit of each relayed connection (duration, bytes in each direction), --relay-deny-connect has
// its connection gater refuse every relayed connection (the relay answers CONNECT with
// PERMISSION_DENIED). --hold-stream dials MA once started and keeps one ping stream in use
// on that connection: a ping on it every MS milliseconds until the peer ends. Its identity comes from a fixed Ed25519
// seed (stable peer ID) unless --random. Writes JSON lines on stdout:
//   {"event":"listening","peerId":..,"addrs":[..]}
//   {"event":"connection","peer":..,"remoteAddr":..,"direction":..,"encryption":..,"multiplexer":..}
//   {"event":"addrs","addrs":[..]}     (our addresses changed, e.g. a relay reservation)
//   {"event":"closed","peer":..,"remoteAddr":..}   (a connection ended)
//   {"event":"held","ok":true,"pongs":N} after each answer on the held stream (--hold-stream),
//   {"event":"held","ok":false,"pongs":N,"error":..} once when it fails (it is not retried)
//   {"event":"identify","peer":..,"agentVersion":..,"protocolVersion":..,"protocols":[..],
//    "listenAddrs":[..],"observedAddr":..,"publicKey":HEX,"signedPeerRecord":{..}|null}
// and reads commands as JSON lines on stdin:
//   {"cmd":"dial","addr":MA}          -> {"event":"dial","ok":true,"peer":..,"ms":..} | {"ok":false,"error":..}
//   {"cmd":"ping","addr":MA}          -> {"event":"ping","ok":true,"rtt":..}
//   {"cmd":"bench","addr":MA,"n":N}   -> N times: dial, wait for identify, hang up;
//                                        {"event":"bench","ms":[..]}
//   {"cmd":"hangup","addr":MA}        -> {"event":"hangup","ok":true}
//   {"cmd":"quit"}
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { readFileSync } from 'node:fs'
import { createServer as createHttpsServer } from 'node:https'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { webSockets } from '@libp2p/websockets'
import { tls } from '@libp2p/tls'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { autoNAT } from '@libp2p/autonat'
import { autoNATv2 } from '@libp2p/autonat-v2'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPair, generateKeyPairFromSeed, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'

const args = process.argv.slice(2)
function opt (name, dflt) {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
const DEFAULT_SEED = '6e642d6a73706565722d666978656420736565642d666f722d746573747321'.padEnd(64, '0')
const seedHex = opt('--seed', DEFAULT_SEED)
const listen = opt('--listen', '/ip4/127.0.0.1/tcp/0').split(',').filter(Boolean)

const privateKey = args.includes('--random')
  ? await generateKeyPair('Ed25519')
  : await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(seedHex, 'hex')))

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const hex = (u8) => u8 ? Buffer.from(u8).toString('hex') : null

const list = (name, dflt) => opt(name, dflt).split(',').filter(Boolean)
const wsTls = opt('--ws-tls', '')
function wsOptions () {
  if (!wsTls) return {}
  const [cert, key] = wsTls.split(',')
  return { https: createHttpsServer({ cert: readFileSync(cert), key: readFileSync(key) }) }
}
const transportsByName = {
  tcp: () => tcp(),
  quic: () => quic(),
  ws: () => webSockets(wsOptions()),
  relay: () => circuitRelayTransport()
}
const securityByName = { noise: () => noise(), tls: () => tls() }
const pick = (table, names, what) => names.map((n) => {
  if (!table[n]) throw new Error(`unknown ${what} ${n}`)
  return table[n]()
})
// The held stream (--hold-stream) is an outbound ping stream: room for one more, the
// connection monitor's ping (which closes the connection when it cannot open one).
const holdSpec = opt('--hold-stream', '')
const services = { identify: identify(), identifyPush: identifyPush(), ping: ping(holdSpec ? { maxOutboundStreams: 2 } : {}) }
if (args.includes('--relay-service')) {
  // Tests open few circuits; limits stay the relay's defaults otherwise.
  const reservations = { maxReservations: 64 }
  const limit = opt('--relay-limit', '')
  if (limit) {
    const [seconds, bytes] = limit.split(',')
    reservations.defaultDurationLimit = Number(seconds) * 1000
    reservations.defaultDataLimit = BigInt(bytes)
  }
  services.relay = circuitRelayServer({ reservations })
}
const autonatVersion = opt('--autonat', '')
if (autonatVersion === 'v1') services.autoNAT = autoNAT()
else if (autonatVersion === 'v2') services.autoNAT = autoNATv2()
else if (autonatVersion) throw new Error(`unknown AutoNAT version ${autonatVersion}`)

const node = await createLibp2p({
  privateKey,
  connectionGater: args.includes('--relay-deny-connect') ? { denyOutboundRelayedConnection: () => true } : {},
  addresses: { listen },
  transports: pick(transportsByName, list('--transports', 'tcp'), 'transport'),
  connectionEncrypters: pick(securityByName, list('--security', 'noise'), 'security protocol'),
  streamMuxers: [yamux()],
  services,
  connectionManager: {
    // Loopback is always allowed: the per-IP inbound rate limit would otherwise reset
    // the quick reconnects of the tests.
    allow: ['/ip4/127.0.0.1', '/ip6/::1'],
    inboundConnectionThreshold: 10000,
    maxIncomingPendingConnections: 1000
  }
})

const identified = new Map() // connection id -> resolve
node.addEventListener('peer:identify', (evt) => {
  const r = evt.detail
  out({
    event: 'identify',
    peer: r.peerId.toString(),
    agentVersion: r.agentVersion ?? null,
    protocolVersion: r.protocolVersion ?? null,
    protocols: r.protocols,
    listenAddrs: r.listenAddrs.map(String),
    observedAddr: r.observedAddr ? r.observedAddr.toString() : null,
    publicKey: hex(r.publicKey),
    signedPeerRecord: r.signedPeerRecord
      ? { addrs: r.signedPeerRecord.addresses.map(String), seq: String(r.signedPeerRecord.seqNumber) }
      : null
  })
  const f = identified.get(r.connection.id)
  if (f) f()
})
node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  out({
    event: 'connection',
    peer: c.remotePeer.toString(),
    remoteAddr: c.remoteAddr.toString(),
    direction: c.direction,
    encryption: c.encryption ?? null,
    multiplexer: c.multiplexer ?? null
  })
  if (args.includes('--relay-reserve-all') && node.services.relay) {
    node.services.relay.reservationStore.reserve(c.remotePeer, c.remoteAddr)
  }
})
node.addEventListener('connection:close', (evt) => {
  out({ event: 'closed', peer: evt.detail.remotePeer.toString(), remoteAddr: evt.detail.remoteAddr.toString() })
})
node.addEventListener('self:peer:update', () => {
  out({ event: 'addrs', addrs: node.getMultiaddrs().map(String) })
})

await node.start()
out({
  event: 'listening',
  peerId: node.peerId.toString(),
  publicKey: hex(publicKeyToProtobuf(privateKey.publicKey)),
  addrs: node.getMultiaddrs().map(String)
})

async function handle (cmd) {
  try {
    switch (cmd.cmd) {
      case 'dial': {
        const t0 = performance.now()
        const conn = await node.dial(multiaddr(cmd.addr), { signal: AbortSignal.timeout(cmd.timeoutMs ?? 20000) })
        out({ event: 'dial', ok: true, peer: conn.remotePeer.toString(), ms: performance.now() - t0 })
        break
      }
      case 'ping': {
        const rtt = await node.services.ping.ping(multiaddr(cmd.addr), { signal: AbortSignal.timeout(cmd.timeoutMs ?? 20000) })
        out({ event: 'ping', ok: true, rtt })
        break
      }
      case 'hangup': {
        await node.hangUp(multiaddr(cmd.addr))
        out({ event: 'hangup', ok: true })
        break
      }
      case 'bench': {
        const ms = []
        for (let i = 0; i < (cmd.n ?? 10); i++) {
          const t0 = performance.now()
          let done
          const waitId = new Promise((resolve) => { done = resolve })
          const conn = await node.dial(multiaddr(cmd.addr), { signal: AbortSignal.timeout(20000) })
          identified.set(conn.id, done)
          await Promise.race([waitId, new Promise((resolve) => setTimeout(resolve, 20000))])
          identified.delete(conn.id)
          ms.push(performance.now() - t0)
          await conn.close()
        }
        out({ event: 'bench', ok: true, ms })
        break
      }
      case 'quit':
        await node.stop()
        process.exit(0)
        break
      default:
        out({ event: cmd.cmd ?? 'unknown', ok: false, error: 'unknown command' })
    }
  } catch (err) {
    out({ event: cmd.cmd, ok: false, error: String(err?.message ?? err) })
  }
}

// --hold-stream MA,MS: one ping stream kept open and in use. Each round sends 32 random
// bytes and waits (10 s at most: a live peer echoes at once) for all of them to come back.
async function holdStream (spec) {
  const [addr, everyMs] = spec.split(',')
  let pongs = 0
  try {
    const stream = await node.dialProtocol(multiaddr(addr), '/ipfs/ping/1.0.0', { signal: AbortSignal.timeout(20000) })
    let received = 0
    let wake = null
    stream.addEventListener('message', (evt) => {
      received += evt.data.byteLength
      if (wake) wake()
    })
    stream.addEventListener('close', () => { if (wake) wake() })
    for (;;) {
      const want = received + 32
      stream.send(crypto.getRandomValues(new Uint8Array(32)))
      const deadline = Date.now() + 10000
      while (received < want) {
        if (stream.status !== 'open') throw new Error(`held stream ${stream.status}`)
        if (Date.now() >= deadline) throw new Error('held stream: no answer within 10 s')
        await new Promise((resolve) => {
          wake = resolve
          setTimeout(resolve, 100)
        })
        wake = null
      }
      out({ event: 'held', ok: true, pongs: ++pongs })
      await new Promise((resolve) => setTimeout(resolve, Number(everyMs)))
    }
  } catch (err) {
    out({ event: 'held', ok: false, pongs, error: String(err?.message ?? err) })
  }
}
if (holdSpec) holdStream(holdSpec)

// Commands run one after the other, in the order they came.
let queue = Promise.resolve()
if (args.includes('--no-stdin')) {
  process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
} else {
  const rl = createInterface({ input: process.stdin })
  rl.on('line', (line) => {
    if (!line.trim()) return
    let cmd
    try { cmd = JSON.parse(line) } catch { out({ event: 'error', ok: false, error: 'bad json' }); return }
    queue = queue.then(() => handle(cmd))
  })
  rl.on('close', async () => { await node.stop(); process.exit(0) })
}
