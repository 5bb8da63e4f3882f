// Proves the test peer works: two js peers connect over TCP (Noise, then TLS, then plaintext) and
// over QUIC v1, echo a text both ways, ping, stream data on several streams at once, then stop on
// SIGTERM. Exits 0 on success.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'

const here = dirname(fileURLToPath(import.meta.url))
const TimeoutMs = 20000

// Starts a peer; lines() yields its parsed stdout lines.
function startPeer (args) {
  const child = spawn(process.execPath, [join(here, 'peer.mjs'), ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
  const queue = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', line => {
    const msg = JSON.parse(line)
    const w = waiters.findIndex(w => w.match(msg))
    if (w >= 0) waiters.splice(w, 1)[0].resolve(msg)
    else queue.push(msg)
  })
  return {
    child,
    send (line) { child.stdin.write(line + '\n') },
    next (match) {
      const i = queue.findIndex(match)
      if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0])
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('timed out waiting for a line')), TimeoutMs)
        waiters.push({ match, resolve: (m) => { clearTimeout(timer); resolve(m) } })
      })
    },
    exited () { return new Promise(resolve => child.once('exit', code => resolve(code))) }
  }
}

const is = (event) => (m) => m.event === event || m.event === 'error'

// How each case starts its two peers and which of the listener's addresses it dials. QUIC brings
// its own security and streams: it proves the pinned prebuilt transport loads and runs here.
const cases = [
  { name: 'noise', args: ['--security', 'noise'], pick: a => a.includes('/tcp/') },
  { name: 'tls', args: ['--security', 'tls'], pick: a => a.includes('/tcp/') },
  { name: 'plaintext', args: ['--security', 'plaintext'], pick: a => a.includes('/tcp/') },
  { name: 'quic', args: ['--quic'], pick: a => a.includes('/quic-v1') }
]

async function run ({ name, args, pick }) {
  const a = startPeer(args)
  const b = startPeer([...args, '--no-listen'])
  try {
    const ready = await a.next(is('ready'))
    await b.next(is('ready'))
    const addr = ready.addrs.find(pick)
    if (!addr) throw new Error(`no address to dial in ${JSON.stringify(ready.addrs)}`)
    b.send(`dial ${addr}`)
    const connected = await b.next(is('connected'))
    if (connected.event !== 'connected' || connected.peer !== ready.peerId) throw new Error(`dial: ${JSON.stringify(connected)}`)
    if (connected.addr !== addr) throw new Error(`connected over ${connected.addr}, not ${addr}`)
    b.send(`echo ${addr} hello from ${name}`)
    const reply = await b.next(is('echo'))
    if (reply.reply !== `hello from ${name}`) throw new Error(`echo: ${JSON.stringify(reply)}`)
    b.send(`ping ${addr}`)
    const pong = await b.next(is('ping'))
    if (pong.event !== 'ping') throw new Error(`ping: ${JSON.stringify(pong)}`)
    // Several streams at once, each past yamux's 256 KiB window, digests checked.
    b.send(`send ${addr} 4 1048576`)
    const sent = await b.next(is('send'))
    if (sent.ok !== 4) throw new Error(`send: ${JSON.stringify(sent)}`)
    console.log(`${name}: connected, echoed, sent 4 streams, ping ${pong.ms} ms`)
  } finally {
    const exits = [a.exited(), b.exited()]
    a.child.kill('SIGTERM')
    b.child.kill('SIGTERM')
    const codes = await Promise.all(exits)
    if (codes.some(c => c !== 0)) throw new Error(`peers exited with ${codes}`)
  }
}

for (const c of cases) await run(c)
console.log('selftest passed')
