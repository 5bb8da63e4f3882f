// js-libp2p AutoNAT v1 servers (@libp2p/autonat) for interop tests: each answers dial-back
// requests on "/libp2p/autonat/1.0.0" and lists that protocol in identify.
//
// Usage: node autonat-server.mjs [--listen <multiaddr>] [--count <n>] [--fresh-dial]
// Starts n servers (1 by default), each a peer of its own, on /ip4/127.0.0.1/tcp/0 unless told
// another address: inside a network namespace the test gives the namespace's own address, and
// servers after the first take the next ports up.
// --fresh-dial: the server dials back on a new connection. Without it the package looks for an
// open connection to the peer first and finds the one the request came over, since the client
// must be connected to ask: it then compares that connection's address with the one asked for
// (equal only when the client dialled from its listening port) and closes that connection after
// the check, so the answer is never written. go servers dial back from a host of their own; this
// option makes the js server do the same, which is what lets OK and E_DIAL_ERROR reach a client.
// Prints one JSON object per line on stdout: {"event":"server","peerId":..,"addrs":[..]} per
// server, then {"event":"ready",...} for the first, then {"event":"peer:connect","peer":..} and
// {"event":"peer:disconnect","peer":..} of the first. Commands on stdin: "quit" (SIGTERM and SIGINT do the same).
import { createLibp2p, tcp, yamux, noise, tls, identify, ping, print, runCommands } from './common.mjs'
const { autoNAT } = await import('@libp2p/autonat')

let listen = '/ip4/127.0.0.1/tcp/0'
let count = 1
let freshDial = false
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--listen') listen = argv[++i]
  else if (argv[i] === '--count') count = Number(argv[++i])
  else if (argv[i] === '--fresh-dial') freshDial = true
  else throw new Error(`unknown argument ${argv[i]}`)
}

// The address of the i-th server: the given one, its port moved up by i unless it is 0.
function listenAddr (i) {
  const m = listen.match(/^(.*\/tcp\/)(\d+)$/)
  if (m == null || m[2] === '0') return listen
  return `${m[1]}${Number(m[2]) + i}`
}

const nodes = []
for (let i = 0; i < count; i++) {
  const addr = listenAddr(i)
  // A public address counts only once verified, which a lone server's never is: announce it so
  // the lines below list it (a fixed port then, as inside a namespace).
  const announce = addr.endsWith('/tcp/0') ? [] : [addr]
  const node = await createLibp2p({
    addresses: { listen: [addr], announce },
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
  print({ event: 'server', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })
  nodes.push(node)
}

nodes[0].addEventListener('peer:connect', evt => print({ event: 'peer:connect', peer: evt.detail.toString() }))
nodes[0].addEventListener('peer:disconnect', evt => print({ event: 'peer:disconnect', peer: evt.detail.toString() }))

await runCommands(nodes[0], {})
