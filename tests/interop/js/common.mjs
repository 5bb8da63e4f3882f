// What the js test peers share: the Node 20 polyfill loaded before libp2p, the libp2p modules
// they build nodes from, JSON lines on stdout, an echo stream handler and the command loop.
import './polyfill.mjs'

export const { createLibp2p } = await import('libp2p')
export const { tcp } = await import('@libp2p/tcp')
export const { webSockets } = await import('@libp2p/websockets')
export const { yamux } = await import('@chainsafe/libp2p-yamux')
export const { noise } = await import('@chainsafe/libp2p-noise')
export const { tls } = await import('@libp2p/tls')
export const { plaintext } = await import('@libp2p/plaintext')
export const { identify, identifyPush } = await import('@libp2p/identify')
export const { ping } = await import('@libp2p/ping')
export const { multiaddr } = await import('@multiformats/multiaddr')
export const { peerIdFromString } = await import('@libp2p/peer-id')
export const readline = await import('node:readline')

// The QUIC transport is a native module: only peers asked to speak QUIC load it, so the others
// keep their memory figures and start-up time.
export async function quicTransport (options = {}) {
  const { quic } = await import('@chainsafe/libp2p-quic')
  return quic(options)
}

export function print (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

// Sends back whatever arrives; closes once the remote's writes have ended.
export async function echoStream (stream) {
  for await (const chunk of stream) {
    if (!stream.send(chunk)) await stream.onDrain()
  }
  await stream.close()
}

// Prints {"event":"ready",...}, runs the start-up commands ([name, ...args] each), then one command
// per stdin line. Commands run one at a time, in order, so a script can rely on the order of
// results; a failure prints {"event":"error","command":..,"message":..}. "quit", SIGTERM and
// SIGINT stop the node, print {"event":"stopped"} and exit 0. Once stdin closes the node keeps
// serving until a signal arrives.
export async function runCommands (node, commands, startup = []) {
  let stopping = false
  const shutdown = async () => {
    if (stopping) return
    stopping = true
    await node.stop()
    print({ event: 'stopped' })
    process.exit(0)
  }
  process.on('SIGTERM', shutdown)
  process.on('SIGINT', shutdown)
  const all = { ...commands, quit: shutdown }
  const run = async (name, args) => {
    const command = all[name]
    if (!command) {
      print({ event: 'error', command: name, message: 'unknown command' })
      return
    }
    try {
      await command(...args)
    } catch (err) {
      print({ event: 'error', command: name, message: err.message })
    }
  }

  print({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })
  for (const [name, ...args] of startup) await run(name, args)
  const rl = readline.createInterface({ input: process.stdin })
  for await (const line of rl) {
    const [name, ...args] = line.trim().split(/\s+/)
    if (name) await run(name, args)
  }
}
