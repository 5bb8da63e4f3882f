// Proves the test peer works: two js peers connect over TCP (Noise, then TLS, then plaintext),
// echo a text both ways and ping, then stop on SIGTERM. Exits 0 on success.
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

async function run (security) {
  const a = startPeer(['--security', security])
  const b = startPeer(['--security', security, '--no-listen'])
  try {
    const ready = await a.next(is('ready'))
    await b.next(is('ready'))
    const addr = ready.addrs[0]
    b.send(`dial ${addr}`)
    const connected = await b.next(is('connected'))
    if (connected.event !== 'connected' || connected.peer !== ready.peerId) throw new Error(`dial: ${JSON.stringify(connected)}`)
    b.send(`echo ${addr} hello from ${security}`)
    const reply = await b.next(is('echo'))
    if (reply.reply !== `hello from ${security}`) throw new Error(`echo: ${JSON.stringify(reply)}`)
    b.send(`ping ${addr}`)
    const pong = await b.next(is('ping'))
    if (pong.event !== 'ping') throw new Error(`ping: ${JSON.stringify(pong)}`)
    console.log(`${security}: connected, echoed, ping ${pong.ms} ms`)
  } finally {
    const exits = [a.exited(), b.exited()]
    a.child.kill('SIGTERM')
    b.child.kill('SIGTERM')
    const codes = await Promise.all(exits)
    if (codes.some(c => c !== 0)) throw new Error(`peers exited with ${codes}`)
  }
}

for (const security of ['noise', 'tls', 'plaintext']) await run(security)
console.log('selftest passed')
