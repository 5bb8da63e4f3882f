// The HTTP/3 side of a WebTransport session done by hand on a raw QUIC connection, for the answers
// Deno.upgradeWebTransport cannot give: it always sends the same SETTINGS and answers every CONNECT
// with 200. Only what a dialler's failure cases need: our SETTINGS, the client's SETTINGS read
// back, and one HEADERS frame with a chosen status on the CONNECT stream.

const StreamTypeControl = 0x00
const FrameHeaders = 0x01
const FrameSettings = 0x04

// Setting identifiers.
export const Settings = {
  qpackMaxTableCapacity: 0x01,
  qpackBlockedStreams: 0x07,
  enableConnectProtocol: 0x08,
  h3Datagram: 0x33,
  h3DatagramDraft04: 0xffd277,
  enableWebTransportDraft02: 0x2b603742,
  webTransportMaxSessionsDraft07: 0xc671706a
}

// What a WebTransport server announces. Without the last two the server offers extended CONNECT
// and datagrams but no WebTransport sessions: a dialler has to notice exactly that.
export const WebTransportSettings = [
  [Settings.enableConnectProtocol, 1],
  [Settings.h3Datagram, 1],
  [Settings.h3DatagramDraft04, 1],
  [Settings.enableWebTransportDraft02, 1],
  [Settings.webTransportMaxSessionsDraft07, 1]
]
export const NoWebTransportSettings = WebTransportSettings.slice(0, 3)

// Frames and settings a client sends on its control stream are small; more means a broken peer.
const MaxControlBytes = 4096
const MaxHeadersFrame = 16384

export function encodeVarint (n) {
  if (n < 0x40) return [n]
  if (n < 0x4000) return [0x40 | (n >> 8), n & 0xff]
  if (n < 0x40000000) return [0x80 | (n >>> 24), (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff]
  const big = BigInt(n) | (3n << 62n)
  return Array.from({ length: 8 }, (_, i) => Number((big >> BigInt(8 * (7 - i))) & 0xffn))
}

// Returns [value, bytes used], or null when `buf` ends inside the varint.
export function decodeVarint (buf, at) {
  if (at >= buf.length) return null
  const len = 1 << (buf[at] >> 6)
  if (at + len > buf.length) return null
  let v = BigInt(buf[at] & 0x3f)
  for (let i = 1; i < len; i++) v = (v << 8n) | BigInt(buf[at + i])
  return [Number(v), len]
}

function frame (type, payload) {
  return Uint8Array.from([...encodeVarint(type), ...encodeVarint(payload.length), ...payload])
}

export function settingsFrame (pairs) {
  return frame(FrameSettings, pairs.flatMap(([id, value]) => [...encodeVarint(id), ...encodeVarint(value)]))
}

// A QPACK field section holding only ":status", written as a literal with the static table's name
// reference (":status" is entry 24) so that any three-digit status fits, no dynamic table.
export function statusHeadersFrame (status) {
  const value = new TextEncoder().encode(String(status))
  const nameRef = [0x5f, 24 - 15]
  return frame(FrameHeaders, [0x00, 0x00, ...nameRef, value.length, ...value])
}

// Reads a stream's bytes until `complete` finds what it needs in them; null when the stream ends
// first or grows past `limit`.
async function readUntil (readable, limit, complete) {
  const reader = readable.getReader()
  let buf = new Uint8Array(0)
  try {
    for (;;) {
      const found = complete(buf)
      if (found != null) return found
      if (buf.length > limit) return null
      const { value, done } = await reader.read()
      if (done) return null
      const next = new Uint8Array(buf.length + value.length)
      next.set(buf)
      next.set(value, buf.length)
      buf = next
    }
  } finally {
    reader.releaseLock()
  }
}

// Parses "stream type 0x00, SETTINGS frame" at the start of a control stream into {id: value}.
function parseControlStart (buf) {
  const type = decodeVarint(buf, 0)
  if (type == null) return null
  if (type[0] !== StreamTypeControl) return { notControl: type[0] }
  let at = type[1]
  const ft = decodeVarint(buf, at)
  if (ft == null) return null
  const fl = decodeVarint(buf, at + ft[1])
  if (fl == null) return null
  if (ft[0] !== FrameSettings) return { error: `first control frame has type ${ft[0]}` }
  at += ft[1] + fl[1]
  if (at + fl[0] > buf.length) return null
  const settings = {}
  for (let end = at + fl[0]; at < end;) {
    const id = decodeVarint(buf, at)
    const value = id && decodeVarint(buf, at + id[1])
    if (value == null || at + id[1] + value[1] > end) return { error: 'truncated SETTINGS' }
    settings['0x' + id[0].toString(16)] = value[0]
    at += id[1] + value[1]
  }
  return { settings }
}

// Finds a complete HEADERS frame at the start of the request stream; returns its payload size.
function parseHeadersFrame (buf) {
  const ft = decodeVarint(buf, 0)
  const fl = ft && decodeVarint(buf, ft[1])
  if (fl == null) return null
  if (ft[0] !== FrameHeaders) return { error: `request starts with frame type ${ft[0]}` }
  if (fl[0] > MaxHeadersFrame) return { error: 'HEADERS frame too large' }
  if (ft[1] + fl[1] + fl[0] > buf.length) return null
  return { bytes: fl[0] }
}

// Runs the server side of the session set-up on `conn` (ALPN h3): sends `settings` on our control
// stream, reports the client's SETTINGS, and answers the first request stream with `status`.
// `report` receives {event, ...} objects. Returns once the answer is written; the control stream
// stays open, as HTTP/3 requires for the connection's lifetime.
export async function answerByHand (conn, { settings, status }, report) {
  const control = await conn.createUnidirectionalStream()
  const controlWriter = control.getWriter()
  await controlWriter.write(Uint8Array.from([StreamTypeControl, ...settingsFrame(settings)]))

  // The client's control stream: other unidirectional streams (QPACK) may come first.
  void (async () => {
    const uni = conn.incomingUnidirectionalStreams.getReader()
    for (;;) {
      const { value: stream, done } = await uni.read()
      if (done) return
      const start = await readUntil(stream, MaxControlBytes, parseControlStart)
      if (start?.notControl !== undefined) continue
      if (start?.settings) report({ event: 'h3-settings', settings: start.settings })
      else report({ event: 'error', where: 'client control stream', message: start?.error ?? 'ended early' })
      return
    }
  })().catch(err => report({ event: 'error', where: 'client control stream', message: err.message }))

  const bidi = conn.incomingBidirectionalStreams.getReader()
  const { value: request, done } = await bidi.read()
  bidi.releaseLock()
  if (done) {
    report({ event: 'no-request' })
    return
  }
  const headers = await readUntil(request.readable, MaxHeadersFrame + 16, parseHeadersFrame)
  if (headers?.bytes === undefined) {
    report({ event: 'error', where: 'request stream', message: headers?.error ?? 'ended early' })
    return
  }
  report({ event: 'connect-request', headerBytes: headers.bytes, answer: status })
  const writer = request.writable.getWriter()
  await writer.write(statusHeadersFrame(status))
  // A refused session ends its stream; an accepted one keeps it open as the session's life.
  if (status < 200 || status > 299) await writer.close()
}
