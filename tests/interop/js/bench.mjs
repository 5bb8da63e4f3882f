// The js-libp2p side of the connection benchmarks (bench/connection*.cpp runs it).
//
// Usage: node --expose-gc bench.mjs <mode> [args...]; every result is one JSON line on stdout.
//   listen <noise|tls> [tcp|ws|quic]
//                                 serve /echo/1.0.0 and /bench/sink/1.0.0 on 127.0.0.1 (over
//                                 WebSocket with ws; over QUIC v1 with quic, where the first
//                                 argument does not apply); prints {"event":"ready","addr":...};
//                                 "rss" on stdin prints the RSS after a full GC; "quit" (or stdin
//                                 closing) exits. The other modes dial TCP, WebSocket and QUIC
//                                 (an address with /quic-v1 loads the QUIC transport).
//   setup <addr> <count>          sequential connections: dial, open an echo stream, one byte
//                                 there and back, hang up; {"event":"setup","ms":[...]}
//   rate <seconds> <clients> <noise|tls>
//                                 listener and clients in this process: connect, secure, close,
//                                 again; {"event":"rate","handshakes":n,"seconds":s}
//   throughput <addr> <bytes>     one sink stream: send bytes, half-close, wait for the count
//   hold <addr> <warm> <count>    open warm connections with an idle echo stream each, print
//                                 RSS, wait for "go" on stdin, open count more, print RSS
import { createLibp2p, tcp, webSockets, quicTransport, yamux, noise, tls, identify, multiaddr, readline, print, echoStream } from './common.mjs'

const EchoProtocol = '/echo/1.0.0'
const SinkProtocol = '/bench/sink/1.0.0'

function rss () {
  if (globalThis.gc) { globalThis.gc(); globalThis.gc() }
  return process.memoryUsage.rss()
}

const ListenAddrs = { tcp: '/ip4/127.0.0.1/tcp/0', ws: '/ip4/127.0.0.1/tcp/0/ws', quic: '/ip4/127.0.0.1/udp/0/quic-v1' }

const isQuic = (addr) => addr.includes('/quic-v1')

// A node as a libp2p application would configure it: identify on, limits lifted for a burst
// of connections from one host. QUIC only where asked: its native module would change the RSS
// figures of the others.
async function makeNode ({ listen = false, transport = 'tcp', security = 'noise', services = true } = {}) {
  const transports = [tcp(), webSockets()]
  if (transport === 'quic') transports.push(await quicTransport())
  return createLibp2p({
    addresses: { listen: listen ? [ListenAddrs[transport]] : [] },
    transports,
    connectionEncrypters: [security === 'tls' ? tls() : noise()],
    streamMuxers: [yamux()],
    services: services ? { identify: identify() } : {},
    connectionManager: {
      inboundConnectionThreshold: Number.MAX_SAFE_INTEGER,
      maxIncomingPendingConnections: 10000,
      maxConnections: 100000,
      maxParallelDials: 10000
    }
  })
}

async function serve (node) {
  await node.handle(EchoProtocol, async (stream) => {
    try {
      await echoStream(stream)
    } catch {}
  }, { maxInboundStreams: 1000 })
  await node.handle(SinkProtocol, async (stream) => {
    try {
      let n = 0
      for await (const chunk of stream) n += chunk.byteLength
      const reply = new Uint8Array(8)
      new DataView(reply.buffer).setBigUint64(0, BigInt(n))
      stream.send(reply)
      await stream.close()
    } catch {}
  })
}

async function firstChunk (stream) {
  for await (const chunk of stream) return chunk
  throw new Error('stream ended before the echo')
}

function stdinLines () {
  return readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]()
}

const modes = {
  async listen (security, transport = 'tcp') {
    if (!ListenAddrs[transport]) throw new Error(`unknown transport ${transport}`)
    const node = await makeNode({ listen: true, transport, security })
    await serve(node)
    print({ event: 'ready', addr: node.getMultiaddrs()[0].toString(), rss: rss() })
    const lines = stdinLines()
    for (let l = await lines.next(); !l.done; l = await lines.next()) {
      if (l.value.trim() === 'rss') print({ event: 'rss', rss: rss(), connections: node.getConnections().length })
      if (l.value.trim() === 'quit') break
    }
    await node.stop()
  },

  async setup (addr, count) {
    const node = await makeNode({ transport: isQuic(addr) ? 'quic' : 'tcp' })
    const ma = multiaddr(addr)
    const ms = []
    const one = new Uint8Array([42])
    for (let i = 0; i < Number(count); i++) {
      const t0 = process.hrtime.bigint()
      const stream = await node.dialProtocol(ma, EchoProtocol)
      stream.send(one)
      await firstChunk(stream)
      ms.push(Number(process.hrtime.bigint() - t0) / 1e6)
      await node.hangUp(ma)
    }
    print({ event: 'setup', ms })
    await node.stop()
  },

  async rate (seconds, clients, security = 'noise') {
    // Connection set-up only: no identify, as in our measurement at the upgrade layer.
    const server = await makeNode({ listen: true, services: false, security })
    const ma = server.getMultiaddrs()[0]
    const nodes = []
    for (let i = 0; i < Number(clients); i++) nodes.push(await makeNode({ services: false, security }))
    let handshakes = 0
    let running = true
    const t0 = process.hrtime.bigint()
    const loops = nodes.map(async (node) => {
      while (running) {
        const conn = await node.dial(ma)
        await conn.close()
        handshakes++
      }
    })
    await new Promise(resolve => setTimeout(resolve, Number(seconds) * 1000))
    running = false
    await Promise.all(loops)
    const elapsed = Number(process.hrtime.bigint() - t0) / 1e9
    print({ event: 'rate', handshakes, seconds: elapsed })
    for (const node of nodes) await node.stop()
    await server.stop()
  },

  async throughput (addr, bytes) {
    const node = await makeNode({ transport: isQuic(addr) ? 'quic' : 'tcp' })
    const ma = multiaddr(addr)
    await node.dial(ma)
    const total = Number(bytes)
    const chunk = new Uint8Array(64 * 1024).fill(7)
    const t0 = process.hrtime.bigint()
    const stream = await node.dialProtocol(ma, SinkProtocol)
    for (let sent = 0; sent < total; sent += chunk.length) {
      if (!stream.send(chunk.subarray(0, Math.min(chunk.length, total - sent)))) await stream.onDrain()
    }
    await stream.close()
    const reply = await firstChunk(stream)
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9
    const view = reply.subarray ? reply.subarray() : reply
    const got = Number(new DataView(view.buffer, view.byteOffset, 8).getBigUint64(0))
    print({ event: 'throughput', bytes: got, seconds })
    await node.stop()
  },

  async hold (addr, warm, count) {
    const node = await makeNode({ transport: isQuic(addr) ? 'quic' : 'tcp' })
    const ma = multiaddr(addr)
    const streams = []
    const one = new Uint8Array([42])
    const open = async (n) => {
      for (let i = 0; i < n; i++) {
        const conn = await node.dial(ma, { force: true })
        const stream = await conn.newStream(EchoProtocol)
        stream.send(one)
        const it = stream[Symbol.asyncIterator]()
        await it.next()
        streams.push({ stream, it })
      }
    }
    const lines = stdinLines()
    await open(Number(warm))
    print({ event: 'warm', rss: rss(), connections: node.getConnections().length })
    await lines.next()
    await open(Number(count))
    print({ event: 'held', rss: rss(), connections: node.getConnections().length })
    await lines.next()
    await node.stop()
  }
}

const [mode, ...args] = process.argv.slice(2)
if (!modes[mode]) {
  process.stderr.write(`unknown mode ${mode}\n`)
  process.exit(2)
}
try {
  await modes[mode](...args)
  process.exit(0)
} catch (err) {
  print({ event: 'error', message: err.message })
  process.exit(1)
}
