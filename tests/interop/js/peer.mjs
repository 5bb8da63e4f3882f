// A js-libp2p test peer on 127.0.0.1 for interop tests.
//
// Usage: node peer.mjs [--security noise,tls,plaintext] [--no-listen] [--dial <multiaddr>]
// Prints one JSON object per line on stdout. The first is
//   {"event":"ready","peerId":"12D3...","addrs":["/ip4/127.0.0.1/tcp/N/p2p/12D3..."]}
// then one line per event or command result. Commands on stdin, one per line:
//   dial <multiaddr>            connect; prints {"event":"connected","peer":...}
//   echo <multiaddr> <text>     open /echo/1.0.0, send text, half-close, print the reply
//   ping <multiaddr>            /ipfs/ping/1.0.0 round trip in ms
//   peers                       connected peer IDs
//   peer <peerId>               what identify told us: protocols, agent version, addresses
//   quit                        stop and exit 0 (SIGTERM and SIGINT do the same)
// It serves "/echo/1.0.0": whatever arrives is sent back; the stream closes after the remote's
// write side ends.
import './polyfill.mjs'

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { noise } = await import('@chainsafe/libp2p-noise')
const { tls } = await import('@libp2p/tls')
const { plaintext } = await import('@libp2p/plaintext')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { multiaddr } = await import('@multiformats/multiaddr')
const readline = await import('node:readline')

const EchoProtocol = '/echo/1.0.0'

function parseArgs (argv) {
  const opts = { security: ['noise', 'tls'], listen: true, dial: [] }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--security') opts.security = argv[++i].split(',')
    else if (a === '--no-listen') opts.listen = false
    else if (a === '--dial') opts.dial.push(argv[++i])
    else throw new Error(`unknown argument ${a}`)
  }
  return opts
}

function print (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

const encrypters = { noise: () => noise(), tls: () => tls(), plaintext: () => plaintext() }

const opts = parseArgs(process.argv.slice(2))
const node = await createLibp2p({
  addresses: { listen: opts.listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: opts.security.map(name => {
    if (!encrypters[name]) throw new Error(`unknown security ${name}`)
    return encrypters[name]()
  }),
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
  connectionManager: {
    // Tests open many connections from 127.0.0.1 in a burst: lift the per-host inbound rate
    // limit (5 per second by default).
    inboundConnectionThreshold: Number.MAX_SAFE_INTEGER,
    maxIncomingPendingConnections: 1000
  }
})

await node.handle(EchoProtocol, async (stream) => {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    print({ event: 'error', where: 'echo handler', message: err.message })
  }
})

node.addEventListener('peer:connect', (evt) => print({ event: 'peer:connect', peer: evt.detail.toString() }))
node.addEventListener('peer:disconnect', (evt) => print({ event: 'peer:disconnect', peer: evt.detail.toString() }))

async function echo (addr, text) {
  const stream = await node.dialProtocol(multiaddr(addr), EchoProtocol)
  stream.send(new TextEncoder().encode(text))
  await stream.close()
  const parts = []
  for await (const chunk of stream) parts.push(chunk.subarray ? chunk.subarray() : chunk)
  const bytes = Buffer.concat(parts.map(p => Buffer.from(p)))
  return bytes.toString('utf8')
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
    const { peerIdFromString } = await import('@libp2p/peer-id')
    const p = await node.peerStore.get(peerIdFromString(id))
    const agent = p.metadata.get('AgentVersion')
    print({
      event: 'peer',
      protocols: p.protocols,
      agent: agent ? new TextDecoder().decode(agent) : '',
      addrs: p.addresses.map(a => a.multiaddr.toString())
    })
  },
  async peers () {
    print({ event: 'peers', peers: node.getPeers().map(p => p.toString()) })
  },
  async quit () {
    await shutdown()
  }
}

let stopping = false
async function shutdown () {
  if (stopping) return
  stopping = true
  await node.stop()
  print({ event: 'stopped' })
  process.exit(0)
}
process.on('SIGTERM', shutdown)
process.on('SIGINT', shutdown)

print({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

for (const addr of opts.dial) {
  try {
    await commands.dial(addr)
  } catch (err) {
    print({ event: 'error', command: 'dial', message: err.message })
  }
}

// Commands run one at a time, in order, so a script can rely on the order of results.
const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  const [name, ...args] = line.trim().split(/\s+/)
  if (!name) continue
  const command = commands[name]
  if (!command) {
    print({ event: 'error', command: name, message: 'unknown command' })
    continue
  }
  try {
    await command(...args)
  } catch (err) {
    print({ event: 'error', command: name, message: err.message })
  }
}
// stdin closed: keep serving until a signal arrives.
