// A js-libp2p yamux peer on a plain TCP socket (no security layer), for the interop test.
//
//   node js_peer.mjs JSPEER_DIR
//
// JSPEER_DIR holds node_modules with @chainsafe/libp2p-yamux and @libp2p/*. Listens on
// 127.0.0.1 (port picked by the system) and prints {"port":N} on stdout. For each
// connection: multistream-select for "/yamux/1.0.0" as listener, then yamux as server.
// Inbound streams negotiate "/echo/1.0.0" and get every byte echoed until FIN, then FIN.
// It also opens one stream itself, selects "/cpp/hello/1.0.0", sends "hi from js" and
// closes it. Exits when stdin closes.
import net from 'node:net'

const dir = process.argv[2]
const mod = (p) => import(`file://${dir}/node_modules/${p}`)
const { yamux } = await mod('@chainsafe/libp2p-yamux/dist/src/index.js')
const { handle, select } = await mod('@libp2p/multistream-select/dist/src/index.js')
const { toMultiaddrConnection } = await mod('@libp2p/tcp/dist/src/socket-to-conn.js')
const { logger } = await mod('@libp2p/logger/dist/src/index.js')

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

async function echo (stream) {
  await handle(stream, ['/echo/1.0.0'])
  let total = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    total += bytes.length
    if (!stream.send(bytes)) await stream.onDrain()
  }
  out({ event: 'echoed', bytes: total })
  await stream.close()
}

async function hello (muxer) {
  const stream = await muxer.createStream()
  await select(stream, ['/cpp/hello/1.0.0'])
  stream.send(new TextEncoder().encode('hi from js'))
  await stream.close()
  out({ event: 'hello-sent' })
}

const server = net.createServer((socket) => {
  const maConn = toMultiaddrConnection({ socket, direction: 'inbound', log: logger('interop:conn') })
  ;(async () => {
    const proto = await handle(maConn, ['/yamux/1.0.0'])
    out({ event: 'negotiated', protocol: proto })
    const muxer = yamux()().createStreamMuxer(maConn)
    muxer.addEventListener('stream', (evt) => {
      echo(evt.detail).catch((err) => out({ event: 'error', where: 'echo', error: String(err) }))
    })
    await hello(muxer)
  })().catch((err) => out({ event: 'error', where: 'conn', error: String(err) }))
})
server.listen(0, '127.0.0.1', () => out({ port: server.address().port }))
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
