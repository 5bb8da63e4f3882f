// Proves wt-listener.mjs with a dialler we did not write: js-libp2p's WebTransport transport run
// by Deno (wt-dialer.mjs). One dialler meets one listener per case, each case a way of listening.
// The well-behaved listener must serve a whole libp2p connection (Noise with the dialler's peer
// ID, identify both ways, echo and ping over streams from either side), and a dialler made by hand
// (wt-hand-dialer.mjs) an echo stream ended by FIN both ways; with --dnn it must run the DNN
// exchange (dnn.mjs) on a stream the dialler opens; each misbehaving one must still get as far as
// its fault, so that a dialler's refusal can only come from that fault.
// Exits 0 on success.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'

const here = dirname(fileURLToPath(import.meta.url))
const TimeoutMs = 20000
// The deno package's binary for this platform, which npm installs without running any script.
const denoBinary = join(here, 'node_modules', '@deno', `${process.platform}-${process.arch}-glibc`, 'deno')

function startDeno (script, args) {
  const child = spawn(denoBinary, ['run', '-A', '--unstable-net', join(here, script), ...args], {
    cwd: here,
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, DENO_NO_UPDATE_CHECK: '1' }
  })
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
    // Resolves with the first line, queued or to come, that `match` accepts.
    next (match, what) {
      const i = queue.findIndex(match)
      if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0])
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${script}: timed out waiting for ${what}; lines: ${JSON.stringify(queue)}`)), TimeoutMs)
        waiters.push({ match, resolve: (m) => { clearTimeout(timer); resolve(m) } })
      })
    },
    exited () { return new Promise(resolve => child.once('exit', code => resolve(code))) }
  }
}

const event = (name, extra = () => true) => (m) => m.event === name && extra(m)
const answer = (m) => m.event === 'connected' || m.event === 'dial-failed' || m.event === 'error'

// How each listener misbehaves, what the dialler must make of it, and the listener's event that
// shows it got as far as its fault.
const cases = [
  { name: 'well-behaved', args: [], connects: true },
  { name: 'serving DNN', args: ['--dnn'], dnn: true },
  // The dialler hangs up right after its last Noise message, often before the listener reads it:
  // the session is what the listener is sure to have reached.
  { name: 'Noise extension without our hash', args: ['--no-certhash-ext'], refusal: /certhashes/, reached: 'session' },
  { name: 'CONNECT answered 404', args: ['--connect-status', '404'], reached: 'connect-request', check: m => m.answer === 404 },
  { name: 'SETTINGS without WebTransport', args: ['--settings-without-wt'], reached: 'h3-settings', check: m => m.settings['0x8'] === 1 },
  // Deno's WebTransport client checks only the certificate's hash, not its validity: the session
  // must work, so that a dialler refusing it refuses the 30 days alone.
  { name: 'certificate valid 30 days', args: ['--long-cert'], connects: true }
]

async function run (dialer, dialerId, c) {
  const listener = startDeno('wt-listener.mjs', c.args)
  try {
    const ready = await listener.next(event('ready'), 'ready')
    const addr = ready.addrs[0]
    if (!/^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1\/webtransport\/certhash\/u[A-Za-z0-9_-]+\/p2p\/12D3/.test(addr)) throw new Error(`address ${addr}`)
    dialer.send(`dial ${addr}`)
    const result = await dialer.next(answer, 'the dial')
    if (c.dnn) {
      dialer.send(`dnn ${addr}`)
      const list = await dialer.next(event('received', m => m.peer === ready.peerId), "the listener's node list")
      if (JSON.parse(list.line).type !== 'nodelist') throw new Error(`listener sent ${list.line}`)
      const got = await listener.next(event('received', m => m.peer === dialerId), "the dialler's node list")
      if (JSON.parse(got.line).type !== 'nodelist') throw new Error(`listener got ${got.line}`)
      // A listed stranger: the listener, which cannot dial, must say so instead of failing.
      // (The dialler's own list may name listeners of earlier cases: they fail the same way.)
      const stranger = '12D3KooWH6199K2cwiRFqcmaLNTuEMfHA7FqSDhMVsKBC8jPQxvx'
      const nodes = JSON.stringify({ nodes: [{ address: '/ip4/127.0.0.1/tcp/9', id: stranger }] })
      dialer.send(`dnn-raw ${addr} ${JSON.stringify(JSON.stringify({ type: 'nodelist', data: nodes }) + '\n')}`)
      const sent = await dialer.next(m => m.event === 'raw-sent' || m.event === 'error', 'the stranger sent')
      if (sent.event !== 'raw-sent') throw new Error(`dnn-raw: ${JSON.stringify(sent)}`)
      await listener.next(event('connect-failed', m => m.address.endsWith(`/p2p/${stranger}`)), 'the connect to the listed stranger')
      console.log(`${c.name}: node lists both ways over a dialler's stream; a listed peer it cannot dial reported`)
    } else if (c.connects) {
      if (result.event !== 'connected' || result.peer !== ready.peerId) throw new Error(`dial: ${JSON.stringify(result)}`)
      const secured = await listener.next(event('secured'), 'Noise')
      if (secured.peer !== dialerId) throw new Error(`Noise gave ${secured.peer}, the dialler is ${dialerId}`)
      const identified = await listener.next(event('identify'), 'identify of the dialler')
      if (!identified.protocols.includes('/ipfs/ping/1.0.0')) throw new Error(`identify: ${JSON.stringify(identified)}`)
      dialer.send(`peer ${ready.peerId}`)
      const peer = await dialer.next(event('peer'), 'identify of the listener')
      if (!peer.protocols.includes('/echo/1.0.0')) throw new Error(`identify: ${JSON.stringify(peer)}`)
      dialer.send(`echo ${addr} over webtransport`)
      const echoed = await dialer.next(event('echo'), 'echo')
      if (echoed.reply !== 'over webtransport') throw new Error(`echo: ${JSON.stringify(echoed)}`)
      dialer.send(`ping ${addr}`)
      await dialer.next(event('ping'), 'ping')
      // A stream the listener opens: its header must name the dialler's session.
      listener.send(`ping ${dialerId}`)
      const pong = await listener.next(m => m.event === 'ping' || m.event === 'error', 'ping from the listener')
      if (pong.event !== 'ping') throw new Error(`listener ping: ${JSON.stringify(pong)}`)
      // Our own SETTINGS and CONNECT, and an echo stream that must end after our half-close.
      const hand = startDeno('wt-hand-dialer.mjs', [addr, 'half-closed'])
      const handEcho = await hand.next(m => m.event === 'echo' || m.event === 'error', 'the hand-made dial')
      await hand.exited()
      if (handEcho.event !== 'echo' || handEcho.reply !== 'half-closed' || handEcho.peer !== ready.peerId) throw new Error(`hand-made dial: ${JSON.stringify(handEcho)}`)
      console.log(`${c.name}: connected, identify both ways, echo, ping both ways; hand-made dial echoed to the end`)
    } else {
      if (result.event !== 'dial-failed') throw new Error(`dial should fail: ${JSON.stringify(result)}`)
      if (c.refusal && !c.refusal.test(result.message)) throw new Error(`refused for another reason: ${result.message}`)
      const reached = await listener.next(event(c.reached), c.reached)
      if (c.check && !c.check(reached)) throw new Error(`${c.reached}: ${JSON.stringify(reached)}`)
      console.log(`${c.name}: refused (${result.message.slice(0, 80)})`)
    }
  } finally {
    const exit = listener.exited()
    listener.child.kill('SIGTERM')
    if (await exit !== 0) throw new Error('listener exited with an error')
  }
}

const dialer = startDeno('wt-dialer.mjs', [])
let failed = 0
try {
  const { peerId } = await dialer.next(event('ready'), 'ready')
  for (const c of cases) {
    try {
      await run(dialer, peerId, c)
    } catch (err) {
      failed++
      console.log(`${c.name}: FAILED: ${err.message}`)
    }
  }
} finally {
  dialer.child.kill('SIGTERM')
  await dialer.exited()
}
console.log(`${cases.length - failed} passed, ${failed} failed`)
process.exit(failed === 0 ? 0 : 1)
