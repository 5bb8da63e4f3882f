// A js-libp2p peer speaking "/dnn/1.0.0" for interop tests (the exchange itself: dnn.mjs): on
// every DNN stream it sends one node list line, reads lines, and dials the listed peers it holds no
// address for, as a node does.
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
import { createLibp2p, tcp, webSockets, quicTransport, yamux, noise, tls, identify, ping, print, runCommands } from './common.mjs'
import { dnnPeer } from './dnn.mjs'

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

const dnn = dnnPeer(node, print)
await dnn.serve()

const commands = {
  async connect (address) {
    const connection = await dnn.connect(address)
    print({ event: 'connected', peer: connection.remotePeer.toString() })
  },
  async raw (address, ...words) {
    await dnn.raw(address, JSON.parse(words.join(' ')))
  },
  async long (address, bytes) {
    await dnn.raw(address, 'x'.repeat(Number(bytes)))
  }
}

await runCommands(node, commands, connects.map(address => ['connect', address]))
