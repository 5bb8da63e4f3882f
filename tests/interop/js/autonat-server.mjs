// A js-libp2p AutoNAT v1 server (@libp2p/autonat) for interop tests: it answers dial-back
// requests on "/libp2p/autonat/1.0.0" and lists that protocol in identify.
//
// Usage: node autonat-server.mjs [--listen <multiaddr>]
// Listens on /ip4/127.0.0.1/tcp/0 unless told another address (inside a network namespace the
// test gives the namespace's own address). Prints one JSON object per line on stdout; the first is
//   {"event":"ready","peerId":"12D3...","addrs":["/ip4/.../tcp/N/p2p/12D3..."]}
// then {"event":"peer:connect","peer":..} and {"event":"peer:disconnect","peer":..}.
// Commands on stdin: "quit" (SIGTERM and SIGINT do the same).
import { createLibp2p, tcp, yamux, noise, tls, identify, ping, print, runCommands } from './common.mjs'
const { autoNAT } = await import('@libp2p/autonat')

let listen = '/ip4/127.0.0.1/tcp/0'
let freshDial = false
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--listen') listen = argv[++i]
  else if (argv[i] === '--fresh-dial') freshDial = true
  else throw new Error(`unknown argument ${argv[i]}`)
}

// A public address counts only once verified, which a lone server never is: announce it so the
// ready line lists it (a fixed port then, as inside a namespace).
const announce = listen.endsWith('/tcp/0') ? [] : [listen]
const node = await createLibp2p({
  addresses: { listen: [listen], announce },
  transports: [tcp()],
  connectionEncrypters: [noise(), tls()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping(), autoNAT: autoNAT() },
  connectionManager: { inboundConnectionThreshold: Number.MAX_SAFE_INTEGER }
})

if (freshDial) {
  const manager = node.components.connectionManager
  const open = manager.openConnection.bind(manager)
  manager.openConnection = (target, options = {}) => open(target, { ...options, force: true })
}

node.addEventListener('peer:connect', evt => print({ event: 'peer:connect', peer: evt.detail.toString() }))
node.addEventListener('peer:disconnect', evt => print({ event: 'peer:disconnect', peer: evt.detail.toString() }))

await runCommands(node, {})
