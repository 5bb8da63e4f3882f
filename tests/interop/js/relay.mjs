// A js-libp2p circuit relay v2 node (hop service) on 127.0.0.1 for interop tests.
//
// Usage: node relay.mjs [--unlimited] [--data-limit <bytes>] [--duration-limit <ms>]
// Without options circuits get the package's default limit (2 min, 128 KiB); --unlimited gives
// circuits no limit; --data-limit and --duration-limit replace one part of the default.
// Prints one JSON object per line on stdout; the first is
//   {"event":"ready","peerId":"12D3...","addrs":["/ip4/127.0.0.1/tcp/N/p2p/12D3..."]}
// then {"event":"peer:connect","peer":..} and {"event":"peer:disconnect","peer":..}.
// Commands on stdin, one per line:
//   reserve <peerId>   hold a reservation for the peer as if it had asked for one (a node that
//                      never reserves can then be reached through us while connected);
//                      prints {"event":"reserved","peer":..,"status":..}
//   reservations       prints {"event":"reservations","peers":[..]}
//   quit               stop and exit 0 (SIGTERM and SIGINT do the same)
import { createLibp2p, tcp, yamux, noise, tls, identify, ping, multiaddr, peerIdFromString, print, runCommands } from './common.mjs'
const { circuitRelayServer } = await import('@libp2p/circuit-relay-v2')

const reservations = {}
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--unlimited') reservations.applyDefaultLimit = false
  else if (argv[i] === '--data-limit') reservations.defaultDataLimit = BigInt(argv[++i])
  else if (argv[i] === '--duration-limit') reservations.defaultDurationLimit = Number(argv[++i])
  else throw new Error(`unknown argument ${argv[i]}`)
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise(), tls()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping(), relay: circuitRelayServer({ reservations }) },
  connectionManager: { inboundConnectionThreshold: Number.MAX_SAFE_INTEGER }
})

node.addEventListener('peer:connect', evt => print({ event: 'peer:connect', peer: evt.detail.toString() }))
node.addEventListener('peer:disconnect', evt => print({ event: 'peer:disconnect', peer: evt.detail.toString() }))

const commands = {
  async reserve (id) {
    const peer = peerIdFromString(id)
    // The address is only recorded with the reservation; the relay reaches the peer over the
    // connection it holds.
    const result = node.services.relay.reservationStore.reserve(peer, multiaddr('/ip4/127.0.0.1/tcp/1'))
    print({ event: 'reserved', peer: id, status: result.status })
  },
  async reservations () {
    print({ event: 'reservations', peers: [...node.services.relay.reservations.keys()].map(p => p.toString()) })
  }
}

await runCommands(node, commands)
