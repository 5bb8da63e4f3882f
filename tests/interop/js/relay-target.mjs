// A js-libp2p peer that holds a reservation on a circuit relay, for interop tests: reachable
// through the relay, and able to dial through it.
//
// Usage: node relay-target.mjs --relay <relay address with /p2p/<relay>>
// Prints one JSON object per line on stdout; the first, once the reservation is held, is
//   {"event":"ready","peerId":"12D3...","addrs":[..., "<relay>/p2p-circuit/p2p/12D3..."]}
// then {"event":"peer:connect","peer":..}, {"event":"peer:disconnect","peer":..} and
// {"event":"echo-end","bytes":..,"error":..,"status":..} when an echo stream ends (error is null
// when it ended without one: js reports a stream of a connection that a relay cut as closed).
// It serves "/echo/1.0.0" (also over limited relayed connections): whatever arrives is sent back.
// Commands on stdin, one per line:
//   ping <multiaddr>   dial (through the relay for a /p2p-circuit address) and ping; prints
//                      {"event":"ping","ms":..}
//   conns <peerId>     our connections to the peer: {"event":"conns","addrs":[..],"limited":[..]}
//   peer <peerId>      what identify told us of the peer: {"event":"peer","protocols":[..],"agent":..}
//   quit               stop and exit 0 (SIGTERM and SIGINT do the same)
import { createLibp2p, tcp, yamux, noise, tls, identify, ping, multiaddr, peerIdFromString, print, runCommands } from './common.mjs'
const { circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')

const EchoProtocol = '/echo/1.0.0'

let relay
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--relay') relay = argv[++i]
  else throw new Error(`unknown argument ${argv[i]}`)
}
if (!relay) throw new Error('--relay <address> is required')

const node = await createLibp2p({
  // Listening on <relay>/p2p-circuit makes the reservation before start() returns.
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0', `${relay}/p2p-circuit`] },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise(), tls()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
  connectionManager: { inboundConnectionThreshold: Number.MAX_SAFE_INTEGER }
})

node.addEventListener('peer:connect', evt => print({ event: 'peer:connect', peer: evt.detail.toString() }))
node.addEventListener('peer:disconnect', evt => print({ event: 'peer:disconnect', peer: evt.detail.toString() }))

// Echo that reports how its stream ended: a relay cutting a limited circuit shows as an error.
await node.handle(EchoProtocol, async (stream) => {
  let bytes = 0
  try {
    for await (const chunk of stream) {
      bytes += chunk.byteLength
      if (!stream.send(chunk)) await stream.onDrain()
    }
    await stream.close()
    print({ event: 'echo-end', bytes, error: null, status: stream.status })
  } catch (err) {
    print({ event: 'echo-end', bytes, error: err.name ?? err.message, status: stream.status })
  }
}, { runOnLimitedConnection: true })

const commands = {
  async ping (addr) {
    const ms = await node.services.ping.ping(multiaddr(addr))
    print({ event: 'ping', ms })
  },
  async peer (id) {
    const p = await node.peerStore.get(peerIdFromString(id))
    const agent = p.metadata.get('AgentVersion')
    print({ event: 'peer', protocols: p.protocols, agent: agent ? new TextDecoder().decode(agent) : '' })
  },
  async conns (id) {
    const conns = node.getConnections(peerIdFromString(id))
    print({ event: 'conns', addrs: conns.map(c => c.remoteAddr.toString()), limited: conns.map(c => c.limits != null) })
  }
}

await runCommands(node, commands)
