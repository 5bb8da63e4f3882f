// js-libp2p's own WebTransport dialler (@libp2p/webtransport) run by Deno, whose WebTransport
// client (--unstable-net) takes the place of a browser's. It proves wt-listener.mjs against a
// dialler we did not write.
//
// Usage: deno run -A --unstable-net wt-dialer.mjs
// Commands on stdin and JSON lines on stdout as in peer.mjs:
//   dial <multiaddr>          connect; prints {"event":"connected","peer":..,"addr":..} or
//                             {"event":"dial-failed","message":..}
//   echo <multiaddr> <text>   open /echo/1.0.0, send text, half-close, print the reply
//   ping <multiaddr>          /ipfs/ping/1.0.0 round trip in ms
//   setup <multiaddr> <count> sequential connections as bench.mjs's setup: dial, open an echo
//                             stream, one byte there and back, hang up; {"event":"setup","ms":[...]}
//   peer <peerId>             what identify told us: protocols, agent version, addresses
//   dnn <multiaddr>           DNN connect (dnn.mjs): open "/dnn/1.0.0", send our node list, read
//                             lines; prints dnn-peer.mjs's events ("add", "sent", "received", ...)
//   dnn-raw <multiaddr> <json>
//                             open a DNN stream and send the text the JSON string literal holds
//   quit
// It serves "/echo/1.0.0" too, for streams the listener opens.
import { createLibp2p, noise, yamux, identify, identifyPush, ping, multiaddr, peerIdFromString, print, echoStream, runCommands } from './common.mjs'
import { dnnPeer } from './dnn.mjs'

// The package picks its WebTransport class through the "browser" field of its package.json,
// which only bundlers read: under Deno it would load the stub that throws. So load a copy with
// that field applied, kept inside node_modules so that its own imports resolve as before.
async function browserBuild () {
  // The entry point is <package>/dist/src/index.js.
  const pkgRoot = new URL('../..', import.meta.resolve('@libp2p/webtransport')).pathname.replace(/\/$/, '')
  const modules = pkgRoot.slice(0, pkgRoot.lastIndexOf('/node_modules/') + '/node_modules'.length)
  const version = JSON.parse(await Deno.readTextFile(`${pkgRoot}/package.json`)).version
  const target = `${modules}/.vaplo-browser/webtransport-${version}`
  try {
    await Deno.stat(`${target}/dist/src/index.js`)
  } catch {
    // Built beside the target and renamed into place, so that peers starting together never see
    // half a copy.
    const tmp = `${target}.${Deno.pid}`
    await Deno.mkdir(`${modules}/.vaplo-browser`, { recursive: true })
    await copyTree(pkgRoot, tmp)
    const browser = JSON.parse(await Deno.readTextFile(`${pkgRoot}/package.json`)).browser ?? {}
    for (const [from, to] of Object.entries(browser)) {
      if (typeof to === 'string') await Deno.copyFile(`${pkgRoot}/${to}`, `${tmp}/${from}`)
    }
    try {
      await Deno.rename(tmp, target)
    } catch {
      await Deno.remove(tmp, { recursive: true })
    }
  }
  return import(`file://${target}/dist/src/index.js`)
}

async function copyTree (from, to) {
  await Deno.mkdir(to, { recursive: true })
  for await (const e of Deno.readDir(from)) {
    // Its own dependencies stay where npm put them.
    if (e.name === 'node_modules') await Deno.symlink(`${from}/${e.name}`, `${to}/${e.name}`)
    else if (e.isDirectory) await copyTree(`${from}/${e.name}`, `${to}/${e.name}`)
    else if (e.isFile) await Deno.copyFile(`${from}/${e.name}`, `${to}/${e.name}`)
  }
}

const { webTransport } = await browserBuild()

const EchoProtocol = '/echo/1.0.0'
const node = await createLibp2p({
  transports: [webTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping() },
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

const dnn = dnnPeer(node, print)

async function readBytes (stream, n) {
  const parts = []
  let got = 0
  for await (const chunk of stream) {
    parts.push(chunk.subarray ? chunk.subarray() : chunk)
    got += parts.at(-1).length
    if (got >= n) break
  }
  const all = new Uint8Array(got)
  let at = 0
  for (const p of parts) { all.set(p, at); at += p.length }
  return new TextDecoder().decode(all)
}

const commands = {
  // A failed dial prints {"event":"dial-failed","message":..} with the causes js gathered.
  async dial (addr) {
    try {
      const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
      print({ event: 'connected', peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString(), multiplexer: conn.multiplexer ?? '' })
    } catch (err) {
      const causes = [err, ...(err.errors ?? [])].map(e => `${e.name}: ${e.message}`)
      print({ event: 'dial-failed', message: causes.join('; ') })
    }
  },
  // Reads the reply up to the length sent instead of to the end: Deno's WebTransport client
  // sends no FIN when a stream is closed, so the listener would wait for one forever.
  async echo (addr, ...words) {
    const text = new TextEncoder().encode(words.join(' '))
    const stream = await node.dialProtocol(multiaddr(addr), EchoProtocol)
    stream.send(text)
    print({ event: 'echo', reply: await readBytes(stream, text.length) })
    stream.abort(new Error('echo read'))
  },
  async ping (addr) {
    print({ event: 'ping', ms: await node.services.ping.ping(multiaddr(addr)) })
  },
  async setup (addr, count) {
    const ma = multiaddr(addr)
    const ms = []
    const one = new Uint8Array([42])
    for (let i = 0; i < Number(count); i++) {
      const t0 = performance.now()
      const stream = await node.dialProtocol(ma, EchoProtocol)
      stream.send(one)
      await readBytes(stream, one.length)
      ms.push(performance.now() - t0)
      await node.hangUp(ma)
    }
    print({ event: 'setup', ms })
  },
  async peer (id) {
    const p = await node.peerStore.get(peerIdFromString(id))
    const agent = p.metadata.get('AgentVersion')
    print({ event: 'peer', protocols: p.protocols, agent: agent ? new TextDecoder().decode(agent) : '', addrs: p.addresses.map(a => a.multiaddr.toString()) })
  },
  async dnn (addr) {
    await dnn.connect(addr)
  },
  async 'dnn-raw' (addr, ...words) {
    await dnn.raw(addr, JSON.parse(words.join(' ')))
  }
}

await runCommands(node, commands)
