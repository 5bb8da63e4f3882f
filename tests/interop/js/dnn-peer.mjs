// A js-libp2p peer speaking "/dnn/1.0.0" for interop tests: on every DNN stream it sends one
// node list line, reads lines, and dials the listed peers it holds no address for, as a node does.
//
// Usage: node dnn-peer.mjs [--ws] [--quic] [--connect <connection string>]... [--relay <relay address>]
// --ws also listens on WebSocket (/ws) beside TCP and dials WebSocket addresses too; --quic the
// same with QUIC v1 (/udp/N/quic-v1).
// With --relay (an address ending in /p2p/<relay>) the peer also holds a reservation on that
// circuit relay, so it can be reached at <relay address>/p2p-circuit/p2p/<its ID>, and serves DNN
// over relayed connections too.
// Prints one JSON object per line on stdout; the first is
//   {"event":"ready","peerId":"12D3...","addrs":["/ip4/127.0.0.1/tcp/N/p2p/12D3..."]}
// Each address there is a connection string. TCP comes first; with --quic, the QUIC connection
// string is the first address containing "/quic-v1" (dnn-interop.mjs: quicAddress).
// DNN events: {"event":"add","peer":..,"addr":..}, {"event":"sent","peer":..,"line":..},
// {"event":"received","peer":..,"line":..}, {"event":"remove","peer":..,"error":..},
// {"event":"decode-error",...}. Commands on stdin, one per line:
//   connect <connection string>         DNN connect: dial, open a stream, run the exchange
//   raw <connection string> <json>      open a DNN stream and send the text that the JSON string
//                                       literal holds, nothing else; print what arrives and how
//                                       the stream ends
//   long <connection string> <bytes>    the same with that many bytes and no line feed
//   quit                                stop and exit 0 (SIGTERM and SIGINT do the same)
import { createLibp2p, tcp, webSockets, quicTransport, yamux, noise, tls, identify, ping, multiaddr, peerIdFromString, print, runCommands } from './common.mjs'

const DnnProtocol = '/dnn/1.0.0'

const connects = []
let relay
const listen = ['/ip4/127.0.0.1/tcp/0']
const transports = [tcp()]
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--connect') connects.push(argv[++i])
  else if (argv[i] === '--relay') relay = argv[++i]
  else if (argv[i] === '--ws') {
    listen.push('/ip4/127.0.0.1/tcp/0/ws')
    transports.push(webSockets())
  } else if (argv[i] === '--quic') {
    listen.push('/ip4/127.0.0.1/udp/0/quic-v1')
    transports.push(await quicTransport())
  } else throw new Error(`unknown argument ${argv[i]}`)
}

if (relay) {
  const { circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
  // Listening on <relay>/p2p-circuit makes the reservation before start() returns.
  listen.push(`${relay}/p2p-circuit`)
  transports.push(circuitRelayTransport())
}

const node = await createLibp2p({
  addresses: { listen },
  transports,
  connectionEncrypters: [noise(), tls()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
  connectionManager: {
    inboundConnectionThreshold: Number.MAX_SAFE_INTEGER,
    maxIncomingPendingConnections: 1000
  }
})

const encoder = new TextEncoder()
const decoder = new TextDecoder()

async function addressesOf (id) {
  try {
    const peer = await node.peerStore.get(id)
    return peer.addresses.map(a => a.multiaddr)
  } catch {
    return []
  }
}

// The node list for a stream: every known peer but us and the remote, with its last address
// stripped of any /p2p/ part.
async function nodeListFor (remote) {
  const nodes = []
  for (const peer of await node.peerStore.all()) {
    if (peer.id.equals(node.peerId) || peer.id.equals(remote)) continue
    if (peer.addresses.length === 0) continue
    const addr = peer.addresses[peer.addresses.length - 1].multiaddr.decapsulateCode(421).toString()
    nodes.push({ address: addr, id: peer.id.toString() })
  }
  return JSON.stringify({ nodes })
}

async function * lines (stream) {
  let pending = ''
  for await (const chunk of stream) {
    pending += decoder.decode(chunk.subarray ? chunk.subarray() : chunk, { stream: true })
    let at
    while ((at = pending.indexOf('\n')) >= 0) {
      yield pending.slice(0, at + 1)
      pending = pending.slice(at + 1)
    }
  }
}

async function send (stream, text) {
  if (!stream.send(encoder.encode(text))) await stream.onDrain()
}

// The exchange on one DNN stream, the same at both ends.
async function runStream (stream, connection) {
  const remote = connection.remotePeer
  print({ event: 'add', peer: remote.toString(), addr: connection.remoteAddr.toString() })
  const reader = (async () => {
    try {
      for await (const line of lines(stream)) {
        print({ event: 'received', peer: remote.toString(), line })
        let list
        try {
          const message = JSON.parse(line)
          if (message.type !== 'nodelist') {
            print({ event: 'decode-error', peer: remote.toString(), error: `unknown message type \`${message.type}\`` })
            continue
          }
          list = JSON.parse(message.data)
        } catch (err) {
          print({ event: 'decode-error', peer: remote.toString(), error: err.message })
          return
        }
        for (const n of list.nodes ?? []) {
          const id = peerIdFromString(n.id)
          if (id.equals(remote) || id.equals(node.peerId)) continue
          if ((await addressesOf(id)).length > 0) continue
          try {
            await connect(`${n.address}/p2p/${n.id}`)
          } catch {}
        }
      }
      print({ event: 'remove', peer: remote.toString(), error: 'EOF' })
    } catch (err) {
      print({ event: 'remove', peer: remote.toString(), error: err.message })
    }
  })()
  const line = JSON.stringify({ type: 'nodelist', data: await nodeListFor(remote) }) + '\n'
  try { await send(stream, line) } catch {}
  print({ event: 'sent', peer: remote.toString(), line })
  await reader
}

async function connect (address) {
  const ma = multiaddr(address)
  const connection = await node.dial(ma)
  const stream = await connection.newStream(DnnProtocol)
  runStream(stream, connection).catch(err => print({ event: 'error', where: 'stream', message: err.message }))
  return connection
}

// Opens a DNN stream and sends bytes as given; reports what comes back and how the stream ends.
async function raw (address, text) {
  const connection = await node.dial(multiaddr(address))
  const stream = await connection.newStream(DnnProtocol)
  const peer = connection.remotePeer.toString()
  ;(async () => {
    try {
      for await (const line of lines(stream)) print({ event: 'raw-received', peer, line })
      print({ event: 'raw-ended', peer, error: 'EOF' })
    } catch (err) {
      print({ event: 'raw-ended', peer, error: err.message })
    }
  })()
  try {
    await send(stream, text)
    print({ event: 'raw-sent', peer, bytes: text.length })
  } catch (err) {
    print({ event: 'raw-send-failed', peer, error: err.message })
  }
}

await node.handle(DnnProtocol, (stream, connection) => {
  runStream(stream, connection).catch(err => print({ event: 'error', where: 'stream', message: err.message }))
}, { maxInboundStreams: 256, maxOutboundStreams: 256, runOnLimitedConnection: true })

const commands = {
  async connect (address) {
    const connection = await connect(address)
    print({ event: 'connected', peer: connection.remotePeer.toString() })
  },
  async raw (address, ...words) {
    await raw(address, JSON.parse(words.join(' ')))
  },
  async long (address, bytes) {
    await raw(address, 'x'.repeat(Number(bytes)))
  }
}

await runCommands(node, commands, connects.map(address => ['connect', address]))
