// A js-libp2p test peer on 127.0.0.1 for interop tests.
//
// Usage: node peer.mjs [--security noise,tls,plaintext] [--no-listen] [--dial <multiaddr>]
//                      [--ws] [--wss <dir>] [--quic]
// --ws also listens on WebSocket (/ws); --wss <dir> adds a secure WebSocket listener (/tls/ws, on a
// port of its own) with <dir>/cert.pem and <dir>/key.pem. --quic also listens on QUIC v1
// (/udp/N/quic-v1) and dials QUIC addresses; --security does not apply there (QUIC brings its own
// TLS and streams).
// Prints one JSON object per line on stdout. The first is
//   {"event":"ready","peerId":"12D3...","addrs":["/ip4/127.0.0.1/tcp/N/p2p/12D3..."]}
// The TCP address comes first; tests pick the others by what they contain: the first address
// containing "/quic-v1" is the QUIC one, the first containing "/ws/" the WebSocket one.
// then one line per event or command result. Commands on stdin, one per line:
//   dial <multiaddr>            connect; prints {"event":"connected","peer":...}
//   echo <multiaddr> <text>     open /echo/1.0.0, send text, half-close, print the reply
//   ping <multiaddr>            /ipfs/ping/1.0.0 round trip in ms
//   peers                       connected peer IDs
//   peer <peerId>               what identify told us: protocols, agent version, addresses,
//                               whether a signed peer record was accepted
//   handle <protocol>           serve one more protocol (connected peers learn it by push)
//   conns <peerId>              our connections to the peer: count, security and muxer of each
//                               as js names them ("native" and "quic" for a QUIC connection),
//                               and the remote address of each
//   send <multiaddr> <n> <bytes>
//                               opens n "/sha256/1.0.0" streams at once, sends `bytes` random
//                               bytes on each, half-closes and compares the digest that comes
//                               back with our own; prints {"event":"send","ok":..,"failed":..}
//   hold <multiaddr> <n>        opens n "/sha256/1.0.0" streams, sends a few bytes and keeps them
//                               open; prints "holding", later one "held-end" per stream as it ends
//   reset <multiaddr>           opens "/sha256/1.0.0", sends a few bytes, then resets the stream
//   hangup <peerId> abort|close aborts (reset) or gracefully closes our connections to the peer
//   quit                        stop and exit 0 (SIGTERM and SIGINT do the same)
// It serves "/echo/1.0.0": whatever arrives is sent back; the stream closes after the remote's
// write side ends. And "/sha256/1.0.0": prints "sink-open", reads to the end of the remote's
// writes, answers with the SHA-256 of what it read as 64 hex characters and closes; prints
// {"event":"sink","bytes":..,"digest":..}, or {"event":"sink-error","error":..,"name":..} when
// the stream fails first.
import { createLibp2p, tcp, webSockets, quicTransport, yamux, noise, tls, plaintext, identify, identifyPush, ping, multiaddr, peerIdFromString, print, echoStream, runCommands } from './common.mjs'
const crypto = await import('node:crypto')
const fs = await import('node:fs')

const EchoProtocol = '/echo/1.0.0'
const Sha256Protocol = '/sha256/1.0.0'
// Bytes per send() while streaming test data.
const ChunkSize = 64 * 1024

function parseArgs (argv) {
  const opts = { security: ['noise', 'tls'], listen: true, dial: [], ws: false, wss: null, quic: false }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--security') opts.security = argv[++i].split(',')
    else if (a === '--no-listen') opts.listen = false
    else if (a === '--dial') opts.dial.push(argv[++i])
    else if (a === '--ws') opts.ws = true
    else if (a === '--wss') { opts.ws = true; opts.wss = argv[++i] }
    else if (a === '--quic') opts.quic = true
    else throw new Error(`unknown argument ${a}`)
  }
  return opts
}

const encrypters = { noise: () => noise(), tls: () => tls(), plaintext: () => plaintext() }

const opts = parseArgs(process.argv.slice(2))
const listen = opts.listen ? ['/ip4/127.0.0.1/tcp/0'] : []
const transports = [tcp()]
if (opts.ws) {
  if (opts.listen) listen.push('/ip4/127.0.0.1/tcp/0/ws')
  if (opts.listen && opts.wss) listen.push('/ip4/127.0.0.1/tcp/0/tls/ws')
  const https = opts.wss ? { cert: fs.readFileSync(`${opts.wss}/cert.pem`), key: fs.readFileSync(`${opts.wss}/key.pem`) } : undefined
  transports.push(webSockets(https ? { https } : {}))
}
if (opts.quic) {
  if (opts.listen) listen.push('/ip4/127.0.0.1/udp/0/quic-v1')
  transports.push(await quicTransport())
}
const node = await createLibp2p({
  addresses: { listen },
  transports,
  connectionEncrypters: opts.security.map(name => {
    if (!encrypters[name]) throw new Error(`unknown security ${name}`)
    return encrypters[name]()
  }),
  streamMuxers: [yamux()],
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping() },
  connectionManager: {
    // Tests open many connections from 127.0.0.1 in a burst: lift the per-host inbound rate
    // limit (5 per second by default).
    inboundConnectionThreshold: Number.MAX_SAFE_INTEGER,
    maxIncomingPendingConnections: 1000
  }
})

await node.handle(EchoProtocol, async (stream) => {
  try {
    await echoStream(stream)
  } catch (err) {
    print({ event: 'error', where: 'echo handler', message: err.message })
  }
})

await node.handle(Sha256Protocol, async (stream) => {
  print({ event: 'sink-open' })
  const hash = crypto.createHash('sha256')
  let bytes = 0
  try {
    for await (const chunk of stream) {
      const b = chunk.subarray ? chunk.subarray() : chunk
      hash.update(b)
      bytes += b.length
    }
    const digest = hash.digest('hex')
    stream.send(new TextEncoder().encode(digest))
    await stream.close()
    print({ event: 'sink', bytes, digest })
  } catch (err) {
    print({ event: 'sink-error', bytes, error: errorText(err), name: err?.name })
  }
}, { maxInboundStreams: 64 })

node.addEventListener('peer:connect', (evt) => print({ event: 'peer:connect', peer: evt.detail.toString() }))
node.addEventListener('peer:disconnect', (evt) => print({ event: 'peer:disconnect', peer: evt.detail.toString() }))

// js's QUIC transport ends a stream whose connection the remote aborted with the connection's
// "close" Event rather than an Error.
function errorText (err) {
  if (err instanceof Error) return err.message
  if (err?.error) return errorText(err.error)
  if (err?.type) return `${err.type} event`
  return String(err)
}

async function echo (addr, text) {
  const stream = await node.dialProtocol(multiaddr(addr), EchoProtocol)
  stream.send(new TextEncoder().encode(text))
  await stream.close()
  const parts = []
  for await (const chunk of stream) parts.push(chunk.subarray ? chunk.subarray() : chunk)
  const bytes = Buffer.concat(parts.map(p => Buffer.from(p)))
  return bytes.toString('utf8')
}

async function readText (stream) {
  const parts = []
  for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray ? chunk.subarray() : chunk))
  return Buffer.concat(parts).toString('utf8')
}

// Sends `bytes` random bytes on a new sha256 stream and checks the digest the remote answers.
async function sendOne (addr, bytes) {
  const stream = await node.dialProtocol(multiaddr(addr), Sha256Protocol)
  const hash = crypto.createHash('sha256')
  for (let sent = 0; sent < bytes;) {
    const chunk = crypto.randomBytes(Math.min(ChunkSize, bytes - sent))
    hash.update(chunk)
    sent += chunk.length
    if (!stream.send(chunk)) await stream.onDrain()
  }
  await stream.close()
  const reply = await readText(stream)
  const digest = hash.digest('hex')
  if (reply !== digest) throw new Error(`digest mismatch: sent ${digest}, remote read ${reply}`)
}

const commands = {
  async dial (addr) {
    const conn = await node.dial(multiaddr(addr))
    print({ event: 'connected', peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString() })
  },
  async echo (addr, ...words) {
    print({ event: 'echo', reply: await echo(addr, words.join(' ')) })
  },
  async ping (addr) {
    print({ event: 'ping', ms: await node.services.ping.ping(multiaddr(addr)) })
  },
  async peer (id) {
    const p = await node.peerStore.get(peerIdFromString(id))
    const agent = p.metadata.get('AgentVersion')
    print({
      event: 'peer',
      protocols: p.protocols,
      agent: agent ? new TextDecoder().decode(agent) : '',
      addrs: p.addresses.map(a => a.multiaddr.toString()),
      // js keeps a peer record only once its signature and peer ID check out.
      record: p.peerRecordEnvelope != null
    })
  },
  async handle (protocol) {
    // A new protocol changes what js announces: identify push tells connected peers.
    await node.handle(protocol, async (stream) => { stream.abort(new Error('not used')) })
    print({ event: 'handled', protocol })
  },
  async conns (id) {
    const conns = node.getConnections(peerIdFromString(id))
    print({
      event: 'conns',
      n: conns.length,
      encryption: conns.map(c => c.encryption ?? ''),
      multiplexer: conns.map(c => c.multiplexer ?? ''),
      addrs: conns.map(c => c.remoteAddr.toString())
    })
  },
  async send (addr, n, bytes) {
    const results = await Promise.allSettled(Array.from({ length: Number(n) }, () => sendOne(addr, Number(bytes))))
    const errors = results.filter(r => r.status === 'rejected').map(r => r.reason.message)
    print({ event: 'send', ok: results.length - errors.length, failed: errors.length, errors })
  },
  async hold (addr, n) {
    for (let i = 0; i < Number(n); i++) {
      const stream = await node.dialProtocol(multiaddr(addr), Sha256Protocol)
      stream.send(new TextEncoder().encode('held'))
      // Reads in the background: the stream ends only when the connection does.
      readText(stream).then(
        () => print({ event: 'held-end', how: 'eof', status: stream.status }),
        (err) => print({ event: 'held-end', how: 'error', name: err?.name, message: errorText(err), status: stream.status }))
    }
    print({ event: 'holding', n: Number(n) })
  },
  async reset (addr) {
    const stream = await node.dialProtocol(multiaddr(addr), Sha256Protocol)
    stream.send(new TextEncoder().encode('about to reset'))
    stream.abort(new Error('reset by the test'))
    print({ event: 'reset', status: stream.status })
  },
  async hangup (id, how) {
    const conns = node.getConnections(peerIdFromString(id))
    for (const conn of conns) {
      if (how === 'abort') conn.abort(new Error('aborted by the test'))
      else await conn.close()
    }
    print({ event: 'hangup', n: conns.length })
  },
  async peers () {
    print({ event: 'peers', peers: node.getPeers().map(p => p.toString()) })
  }
}

await runCommands(node, commands, opts.dial.map(addr => ['dial', addr]))
