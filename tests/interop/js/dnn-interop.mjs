// Interop of our node (vaplo-node) with js-libp2p peers speaking "/dnn/1.0.0": js peers join a
// mesh of our nodes, our nodes join a mesh of js peers, and a js peer sending malformed,
// unknown-type and over-long lines sees our node log each error and end the stream only for the
// over-long line, while it keeps serving others. Our node joins js peers over TCP, /ws, /quic-v1,
// a relay and /webtransport.
// Usage: node dnn-interop.mjs <path to vaplo-node>. Exits 0 on success.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'

const here = dirname(fileURLToPath(import.meta.url))
const vaploNode = process.argv[2]
const TimeoutMs = 60000
const children = []

// The deno package's binary for this platform, which npm installs without running any script.
const denoBinary = join(here, 'node_modules', '@deno', `${process.platform}-${process.arch}-glibc`, 'deno')

// A process whose output lines are kept; until() waits for a condition over all lines so far.
function start (command, args, parse, env = process.env) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], env })
  children.push(child)
  const proc = { child, lines: [], waiters: [] }
  createInterface({ input: child.stdout }).on('line', text => {
    const line = parse(text)
    if (line === undefined) return
    proc.lines.push(line)
    proc.waiters = proc.waiters.filter(w => !w())
  })
  proc.until = (what, pred) => new Promise((resolve, reject) => {
    const check = () => {
      const got = pred(proc.lines)
      if (got) { clearTimeout(timer); resolve(got) }
      return Boolean(got)
    }
    const timer = setTimeout(() => reject(new Error(`timed out: ${what}\n${JSON.stringify(proc.lines, null, 1).slice(-4000)}`)), TimeoutMs)
    if (!check()) proc.waiters.push(check)
  })
  proc.send = line => child.stdin.write(line + '\n')
  proc.stop = () => new Promise(resolve => {
    if (child.exitCode !== null) return resolve(child.exitCode)
    child.once('exit', code => resolve(code))
    child.kill('SIGTERM')
  })
  return proc
}

// Our node: log entries as { text } (timestamp dropped), plus the connection string and ID.
async function ours (...connect) {
  const proc = start(vaploNode, connect, text => {
    const m = /^\[[^\]]*\] (.*)$/.exec(text)
    return { text: m ? m[1] : text }
  })
  const cs = await proc.until('connection string', lines => lines.find(l => l.text.startsWith('Connection string: ')))
  // The loopback address: over loopback hosts keep every address a peer announces, whatever
  // range the machine's other interfaces are in, and the js peers listen on 127.0.0.1 only.
  const loopback = proc.lines.find(l => l.text.startsWith('Address: /ip4/127.0.0.1/'))
  if (!loopback) throw new Error('no loopback address')
  proc.address = loopback.text.slice('Address: '.length)
  proc.id = cs.text.split('/p2p/')[1]
  proc.added = () => new Set(proc.lines.filter(l => l.text.startsWith('Peer added: ')).map(l => l.text.split(' ')[2]))
  return proc
}

// A js peer; options.ws: it listens on WebSocket too, its /ws address in wsAddress;
// options.quic: on QUIC v1 too, its /quic-v1 address in quicAddress.
async function js (...connect) {
  return jsWith([], ...connect)
}

// A js DNN peer started with further arguments (--relay <address>); options as for js().
// address is always the TCP one.
async function jsWith (args, ...connect) {
  const options = typeof connect[0] === 'object' ? connect.shift() : {}
  const flags = [...(options.ws ? ['--ws'] : []), ...(options.quic ? ['--quic'] : [])]
  const all = [join(here, 'dnn-peer.mjs'), ...args, ...flags, ...connect.flatMap(a => ['--connect', a])]
  const proc = start(process.execPath, all, JSON.parse)
  const ready = await proc.until('ready', lines => lines.find(l => l.event === 'ready'))
  const direct = ready.addrs.filter(a => !a.includes('/p2p-circuit'))
  proc.address = direct.find(a => a.includes('/tcp/') && !a.includes('/ws/'))
  proc.wsAddress = direct.find(a => a.includes('/ws/'))
  proc.quicAddress = direct.find(a => a.includes('/quic-v1'))
  proc.id = ready.peerId
  proc.added = () => new Set(proc.lines.filter(l => l.event === 'add').map(l => l.peer))
  return proc
}

async function fullMesh (procs) {
  await Promise.all(procs.map(p => p.until(`full mesh at ${p.id}`, () =>
    procs.every(q => q === p || p.added().has(q.id)))))
}

async function stopAll (procs) {
  const codes = await Promise.all(procs.map(p => p.stop()))
  if (codes.some(c => c !== 0)) throw new Error(`exit codes ${codes}`)
}

async function jsJoinOurMesh () {
  const first = await ours()
  const rest = [await ours(first.address), await ours(first.address)]
  const peers = [await js(first.address), await js(first.address)]
  await fullMesh([first, ...rest, ...peers])
  await stopAll([first, ...rest, ...peers])
  console.log('js peers joined a mesh of our nodes')
}

async function ourNodesJoinJsMesh () {
  const first = await js()
  const rest = [await js(first.address), await js(first.address)]
  const nodes = [await ours(first.address), await ours(first.address)]
  await fullMesh([first, ...rest, ...nodes])
  await stopAll([first, ...rest, ...nodes])
  console.log('our nodes joined a mesh of js peers')
}

// Our node, given a js peer's /ws or /quic-v1 connection string, joins over that transport:
// identify runs both ways on that connection (the js peer learns our TCP address from it and
// passes it on), node lists go both ways, and a second js peer known only to the first meshes
// with us.
async function ourNodeJoinsOver (transport) {
  const ws = transport === 'ws'
  const first = await js(ws ? { ws: true } : { quic: true })
  const address = ws ? first.wsAddress : first.quicAddress
  if (!address) throw new Error(`the js peer has no /${transport} address`)
  const second = await js(first.address)
  // The first must know the second (its address comes with identify) before it hands us its node
  // list: that list is how we learn of the second, and it is sent once.
  await fullMesh([first, second])
  const node = await ours(address)
  await fullMesh([first, second, node])
  const joined = first.lines.find(l => l.event === 'add' && l.peer === node.id)
  const over = ws ? /\/ws(\/p2p\/|$)/ : /\/quic-v1(\/p2p\/|$)/
  if (!joined || !over.test(joined.addr)) throw new Error(`not joined over /${transport}: ${JSON.stringify(joined)}`)
  // Our node logs each line with the connection's remote address: the js peer's address.
  const remote = address.split('/p2p/')[0]
  if (!node.lines.some(l => l.text.startsWith(`Received `) && l.text.includes(`from ${remote}:`) && l.text.includes('nodelist'))) {
    throw new Error(`no node list from the peer we joined over /${transport}`)
  }
  if (!first.lines.some(l => l.event === 'received' && l.peer === node.id && l.line.includes('nodelist'))) {
    throw new Error(`the peer we joined over /${transport} got no node list from us`)
  }
  await stopAll([first, second, node])
  console.log(`our node joined a js peer over /${transport} and exchanged node lists`)
}

// Our node, given the connection string of a js peer listening on WebTransport only
// (wt-listener.mjs under Deno, with --dnn), joins over it: the listener identifies us on the
// session's streams and learns our addresses, our node lists the listener, and node lists go
// both ways on the DNN stream our node opens (the listener cannot dial).
async function ourNodeJoinsOverWebTransport () {
  const listener = start(denoBinary, ['run', '-A', '--unstable-net', join(here, 'wt-listener.mjs'), '--dnn'], JSON.parse,
    { ...process.env, DENO_NO_UPDATE_CHECK: '1' })
  const ready = await listener.until('listener ready', lines => lines.find(l => l.event === 'ready'))
  const address = ready.addrs.find(a => a.includes('/webtransport/'))
  if (!address) throw new Error(`the listener has no /webtransport address: ${ready.addrs}`)
  listener.id = ready.peerId
  listener.added = () => new Set(listener.lines.filter(l => l.event === 'add').map(l => l.peer))
  const node = await ours(address)
  // A refused connect ends here with our error instead of a timeout further on.
  const connect = await node.until('our connect', lines => lines.find(l => l.text === `Connected: ${address}` || l.text.startsWith('Error: ')))
  if (connect.text.startsWith('Error: ')) throw new Error(`our node could not join over /webtransport: ${connect.text}`)
  await fullMesh([listener, node])

  const identified = await listener.until('identify of our node', lines => lines.find(l => l.event === 'identify' && l.peer === node.id))
  const loopback = node.address.split('/p2p/')[0]
  if (!identified.protocols.includes('/dnn/1.0.0') || !identified.listenAddrs.includes(loopback)) {
    throw new Error(`identify told the listener ${JSON.stringify(identified)}; our address is ${loopback}`)
  }
  const joined = listener.lines.find(l => l.event === 'add' && l.peer === node.id)
  if (!/\/quic-v1\/webtransport(\/|$)/.test(joined.addr)) throw new Error(`not joined over /webtransport: ${JSON.stringify(joined)}`)
  // Our node logs each line with the connection's remote address, the listener's, with or
  // without its certificate hashes.
  const base = address.split('/certhash/')[0].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
  const from = new RegExp(`from ${base}(/certhash/[A-Za-z0-9_-]+)*(/p2p/[A-Za-z0-9]+)?:`)
  await node.until('the node list from the listener', lines => lines.find(l =>
    l.text.startsWith('Received ') && from.test(l.text) && l.text.includes('nodelist')))
  await listener.until('our node list at the listener', lines => lines.find(l =>
    l.event === 'received' && l.peer === node.id && l.line.includes('nodelist')))
  await stopAll([listener, node])
  console.log('our node joined a js peer over /webtransport and exchanged node lists')
}

async function misbehavingPeer () {
  const node = await ours()
  const bad = await js(node.address)
  await fullMesh([node, bad])
  const count = (pred) => node.lines.filter(pred).length
  const errors = () => node.lines.filter(l => l.text.startsWith('Error: ')).map(l => l.text)
  const removed = () => count(l => l.text === `Peer removed: ${bad.id}`)

  // Not JSON: logged as received, reported, and that stream is read no more; the peer stays.
  bad.send(`raw ${node.address} ${JSON.stringify('{bad\n{"type":"nodelist","data":"{\\"nodes\\":[]}"}\n')}`)
  await node.until('decode error', () => errors().find(e => e.startsWith('Error: invalid character')))
  // Unknown type: reported, and the next line of the same stream is still read.
  bad.send(`raw ${node.address} ${JSON.stringify('{"type":"foo","data":""}\n{"type":"nodelist","data":"{\\"nodes\\":[]}"}\n')}`)
  await node.until('unknown type, then the next line', lines => {
    const at = lines.findIndex(l => l.text === 'Error: unknown message type `foo`')
    return at >= 0 && lines.slice(at).some(l => l.text.startsWith('Received 44 bytes from '))
  })
  if (removed() !== 0) throw new Error('a decode error or unknown type removed the peer')
  if (count(l => l.text.startsWith('Received ') && l.text.includes('nodelist')) !== 2) {
    throw new Error('a line after a decode error was read')
  }

  // Over-long line: the reader gives up, reports the peer gone for that stream, and resets it.
  bad.send(`long ${node.address} ${5 * 1024 * 1024}`)
  await node.until('over-long line', () => errors().includes('Error: line exceeds 4194304 bytes') && removed() === 1)
  await bad.until('stream reset seen by the sender', lines => lines.find(l =>
    (l.event === 'raw-ended' && l.error !== 'EOF') || l.event === 'raw-send-failed'))

  // The node keeps serving: a new peer joins and meshes with both.
  const good = await js(node.address)
  await fullMesh([node, bad, good])
  if (removed() !== 1) throw new Error('the misbehaving peer was removed more than once')
  await stopAll([node, bad, good])
  console.log('our node handled malformed, unknown-type and over-long lines and kept serving')
}

// Our node joins a js peer by its relayed connection string: the js peer holds a reservation on
// a js relay, our node dials through the relay, and node lists flow both ways over the circuit
// (our node then meets the js peer's other peer directly).
async function ourNodeJoinsThroughRelay () {
  const relay = start(process.execPath, [join(here, 'relay.mjs'), '--unlimited'], JSON.parse)
  const relayReady = await relay.until('relay ready', lines => lines.find(l => l.event === 'ready'))
  const behind = await jsWith(['--relay', relayReady.addrs[0]])
  const other = await js(behind.address)
  await fullMesh([behind, other])
  const node = await ours(`${relayReady.addrs[0]}/p2p-circuit/p2p/${behind.id}`)
  await fullMesh([behind, other, node])
  const added = behind.lines.find(l => l.event === 'add' && l.peer === node.id)
  if (!added.addr.includes('/p2p-circuit')) throw new Error(`our node reached the js peer directly: ${added.addr}`)
  await behind.until('our node list over the circuit', lines => lines.find(l => l.event === 'received' && l.peer === node.id))
  await stopAll([node, behind, other, relay])
  console.log('our node joined a js peer through a relay')
}

try {
  await ourNodeJoinsThroughRelay()
  await jsJoinOurMesh()
  await ourNodesJoinJsMesh()
  await ourNodeJoinsOver('ws')
  await ourNodeJoinsOver('quic')
  await misbehavingPeer()
  await ourNodeJoinsOverWebTransport()
  console.log('dnn interop passed')
} catch (err) {
  console.error(err.message)
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL')
  process.exit(1)
}
