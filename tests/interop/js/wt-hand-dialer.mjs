// A WebTransport dialler made by hand on Deno's plain QUIC streams, for what js's dialler under
// Deno cannot show: Deno's WebTransport streams neither send nor see FIN, so only a dialler of
// our own can prove that the listener ends an echo stream after our half-close. It also sends the
// SETTINGS and CONNECT request a dialler of ours sends (the listener must accept them).
//
// Usage: deno run -A --unstable-net wt-hand-dialer.mjs <multiaddr> <text>
// Prints {"event":"echo","reply":..,"ended":true} once the echo stream has ended, or
// {"event":"error","message":..}; exits 0 either way.
import { noise } from '@chainsafe/libp2p-noise'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { defaultLogger } from '@libp2p/logger'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { base64url } from 'multiformats/bases/base64'
import { decode as decodeMultihash } from 'multiformats/hashes/digest'
import { encodeVarint, settingsFrame, WebTransportSettings } from './wt-h3.mjs'

const wtDist = new URL('.', import.meta.resolve('@libp2p/webtransport'))
const { WebTransportMessageStream } = await import(new URL('utils/webtransport-message-stream.js', wtDist))

const print = (obj) => console.log(JSON.stringify(obj))

// QPACK, static table only: indexed field (6-bit index), literal value after a static name
// reference (4-bit index), literal name and value; no Huffman coding.
const qIndexed = (i) => [0xc0 | i]
const qPrefixed = (first, bits, n) => n < (1 << bits) - 1 ? [first | n] : [first | ((1 << bits) - 1), ...qRest(n - ((1 << bits) - 1))]
const qRest = (n) => n < 128 ? [n] : [0x80 | (n & 0x7f), ...qRest(n >> 7)]
const qString = (s) => { const b = new TextEncoder().encode(s); return [...qPrefixed(0x00, 7, b.length), ...b] }
const qNameRef = (i, value) => [...qPrefixed(0x50, 4, i), ...qString(value)]
const qLiteral = (name, value) => { const n = new TextEncoder().encode(name); return [...qPrefixed(0x20, 3, n.length), ...n, ...qString(value)] }

function connectRequest (authority) {
  const fields = [
    ...qIndexed(15), // :method CONNECT
    ...qIndexed(23), // :scheme https
    ...qNameRef(0, authority), // :authority
    ...qNameRef(1, '/.well-known/libp2p-webtransport?type=noise'), // :path
    ...qLiteral(':protocol', 'webtransport')
  ]
  const payload = [0x00, 0x00, ...fields]
  return Uint8Array.from([0x01, ...encodeVarint(payload.length), ...payload])
}

async function readSome (reader) {
  const { value, done } = await reader.read()
  if (done) throw new Error('stream ended')
  return value
}

async function main (addrText, text) {
  const ma = multiaddr(addrText)
  const parts = ma.getComponents()
  const host = parts.find(c => c.name === 'ip4').value
  const port = Number(parts.find(c => c.name === 'udp').value)
  const certhash = decodeMultihash(base64url.decode(parts.find(c => c.name === 'certhash').value))
  const expected = peerIdFromString(parts.find(c => c.name === 'p2p').value)

  const conn = await Deno.connectQuic({
    hostname: host,
    port,
    alpnProtocols: ['h3'],
    serverCertificateHashes: [{ algorithm: 'sha-256', value: certhash.digest }]
  })
  const control = (await conn.createUnidirectionalStream()).getWriter()
  await control.write(Uint8Array.from([0x00, ...settingsFrame(WebTransportSettings)]))

  const request = await conn.createBidirectionalStream()
  const requestWriter = request.writable.getWriter()
  await requestWriter.write(connectRequest(`${host}:${port}`))
  // 0x01 <len> 00 00 then ":status" as an indexed 200 (0xd9) or a literal holding "200".
  const response = await readSome(request.readable.getReader())
  const headers = Array.from(response)
  const ok = headers.includes(0xd9) || new TextDecoder().decode(response).includes('200')
  if (!ok) throw new Error(`CONNECT answered ${headers.map(b => b.toString(16)).join(' ')}`)
  const sessionId = 0 // our CONNECT went on our first bidirectional stream

  const open = async () => {
    const s = await conn.createBidirectionalStream()
    const w = s.writable.getWriter()
    await w.write(Uint8Array.from([...encodeVarint(0x41), ...encodeVarint(sessionId)]))
    w.releaseLock()
    return s
  }

  const privateKey = await generateKeyPair('Ed25519')
  const components = { privateKey, peerId: peerIdFromPrivateKey(privateKey), logger: defaultLogger() }
  const messages = new WebTransportMessageStream({ stream: await open(), log: components.logger.forComponent('hand-dialer:noise') })
  const { remotePeer, remoteExtensions } = await noise()(components).secureOutbound(messages, { remotePeer: expected, skipStreamMuxerNegotiation: true })
  const listed = (remoteExtensions?.webtransportCerthashes ?? []).some(h => h.length === certhash.bytes.length && h.every((b, i) => b === certhash.bytes[i]))
  if (!listed) throw new Error('our certhash is not in the Noise extension')
  await messages.close()

  // multistream-select by hand, then the text, then our FIN; the reply must end with theirs.
  const line = (s) => { const b = new TextEncoder().encode(s + '\n'); return [...qRest(b.length), ...b] }
  const echo = await open()
  const w = echo.writable.getWriter()
  await w.write(Uint8Array.from([...line('/multistream/1.0.0'), ...line('/echo/1.0.0'), ...new TextEncoder().encode(text)]))
  await w.close()
  const chunks = []
  for await (const chunk of echo.readable) chunks.push(...chunk)
  const all = new TextDecoder().decode(Uint8Array.from(chunks))
  const header = '\x13/multistream/1.0.0\n\x0c/echo/1.0.0\n'
  if (!all.startsWith(header)) throw new Error(`negotiation answered ${JSON.stringify(all)}`)
  print({ event: 'echo', reply: all.slice(header.length), ended: true, peer: remotePeer.toString() })
  conn.close({ closeCode: 0, reason: '' })
}

try {
  await main(Deno.args[0], Deno.args.slice(1).join(' '))
} catch (err) {
  print({ event: 'error', message: err.message })
}
Deno.exit(0)
