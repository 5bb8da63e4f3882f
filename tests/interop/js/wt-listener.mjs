// A js-libp2p test peer listening on WebTransport, run by Deno from node_modules:
//   node_modules/@deno/linux-x64-glibc/deno run -A --unstable-net wt-listener.mjs [flags]
// (the deno package's binary for this platform, present without its install script). Listens on 127.0.0.1, a UDP port of its own, with a fresh
// certificate (wt-transport.mjs). Serves identify, ping and "/echo/1.0.0".
//
// --dnn also serves "/dnn/1.0.0" on inbound streams (dnn.mjs) and prints its events as
// dnn-peer.mjs does: "add", "sent", "received", "remove", "decode-error". It cannot dial out, so
// each listed peer it would connect to prints {"event":"connect-failed","address":..,"error":..}.
//
// Flags that make it misbehave, for a dialler's failure cases:
//   --no-certhash-ext        the Noise extension lists another hash, not our certificate's
//   --connect-status <n>     answer the CONNECT with status n; no session follows
//   --long-cert              certificate valid 30 days instead of 14
//   --settings-without-wt    our HTTP/3 SETTINGS offer extended CONNECT and datagrams, not
//                            WebTransport
//
// Prints one JSON object per line on stdout. The first is
//   {"event":"ready","peerId":"12D3...","addrs":["/ip4/127.0.0.1/udp/N/quic-v1/webtransport/certhash/u.../p2p/12D3..."]}
// then one per event: "quic" (a QUIC connection came in), "h3-settings" (the client's SETTINGS,
// by-hand modes only), "connect-request" (by-hand modes), "session" (a WebTransport session
// opened), "secured" (Noise done, with the dialler's peer ID), "connected" (the connection joined
// the node), "identify" (what the dialler told us), "disconnected", "error". Commands on stdin,
// one per line; <peer> is a peer ID of a connected dialler (streams go over its session):
//   ping <peer>               /ipfs/ping/1.0.0 round trip in ms
//   echo <peer> <text>        open /echo/1.0.0 towards the dialler, print the reply
//   peer <peer>               what identify told us: protocols, agent version, addresses
//   conns <peer>              our connections to it: count, encryption and muxer names, addresses
//   peers                     connected peer IDs
//   quit                      stop and exit 0 (SIGTERM and SIGINT do the same)
import { createLibp2p, identify, identifyPush, ping, yamux, peerIdFromString, print, echoStream, runCommands } from './common.mjs'
import { dnnPeer } from './dnn.mjs'
import { denoWebTransportListener } from './wt-transport.mjs'

const EchoProtocol = '/echo/1.0.0'

function parseArgs (argv) {
  const faults = {}
  let dnn = false
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--dnn') dnn = true
    else if (a === '--no-certhash-ext') faults.certhashExt = false
    else if (a === '--connect-status') faults.connectStatus = Number(argv[++i])
    else if (a === '--long-cert') faults.certDays = 30
    else if (a === '--settings-without-wt') faults.settingsWithoutWt = true
    else throw new Error(`unknown argument ${a}`)
  }
  if (Number.isNaN(faults.connectStatus)) throw new Error('--connect-status needs a number')
  return { faults, dnn }
}

const { faults, dnn } = parseArgs(Deno.args)
const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1/webtransport'] },
  transports: [denoWebTransportListener({ faults, report: print })],
  // The session carries its own streams; libp2p still wants a muxer and an encrypter configured
  // even though WebTransport connections skip both.
  streamMuxers: [yamux()],
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping() },
  // The set-up benchmark dials it hundreds of times in a row, and js's WebTransport dialler under
  // Deno hangs up without the session ending here: lift the limit of 300 connections, past which
  // new ones are denied.
  connectionManager: { inboundConnectionThreshold: Number.MAX_SAFE_INTEGER, maxConnections: 100000 },
  // No pings of its own: a test's streams are the only ones, so limits per protocol hold for them.
  connectionMonitor: { enabled: false }
})

await node.handle(EchoProtocol, async (stream) => {
  try {
    await echoStream(stream)
  } catch (err) {
    print({ event: 'error', where: 'echo handler', message: err.message })
  }
})

if (dnn) {
  await dnnPeer(node, print, {
    onConnectFailed: (address, err) => print({ event: 'connect-failed', address, error: err.message })
  }).serve()
}

node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  print({ event: 'connected', peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), multiplexer: c.multiplexer ?? '' })
})
node.addEventListener('connection:close', (evt) => print({ event: 'disconnected', peer: evt.detail.remotePeer.toString() }))
node.addEventListener('peer:identify', (evt) => {
  const r = evt.detail
  print({ event: 'identify', peer: r.peerId.toString(), agent: r.agentVersion ?? '', protocols: r.protocols, listenAddrs: r.listenAddrs.map(a => a.toString()) })
})

async function readText (stream) {
  const parts = []
  for await (const chunk of stream) parts.push(chunk.subarray ? chunk.subarray() : chunk)
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) { all.set(p, at); at += p.length }
  return new TextDecoder().decode(all)
}

const commands = {
  async ping (id) {
    print({ event: 'ping', ms: await node.services.ping.ping(peerIdFromString(id)) })
  },
  async echo (id, ...words) {
    const stream = await node.dialProtocol(peerIdFromString(id), EchoProtocol)
    stream.send(new TextEncoder().encode(words.join(' ')))
    await stream.close()
    print({ event: 'echo', reply: await readText(stream) })
  },
  async peer (id) {
    const p = await node.peerStore.get(peerIdFromString(id))
    const agent = p.metadata.get('AgentVersion')
    print({
      event: 'peer',
      protocols: p.protocols,
      agent: agent ? new TextDecoder().decode(agent) : '',
      addrs: p.addresses.map(a => a.multiaddr.toString())
    })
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
  async peers () {
    print({ event: 'peers', peers: node.getPeers().map(p => p.toString()) })
  }
}

await runCommands(node, commands)
