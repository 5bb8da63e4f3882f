// A WebTransport session's bidirectional streams taken straight from its QUIC connection, shaped
// like a browser's WebTransport object as far as js's WebTransport muxer uses it
// (incomingBidirectionalStreams, createBidirectionalStream, close). Each such QUIC stream starts
// with the WEBTRANSPORT_STREAM signal 0x41 and the session ID (both QUIC varints); the rest is the
// stream's payload, and FIN and resets pass through unchanged.
import { decodeVarint, encodeVarint } from './wt-h3.mjs'

const WebTransportStream = 0x41
// Both varints fit in 16 bytes; a stream that sends more without completing them is broken.
const MaxHeader = 16

// Removes the stream header from the front of `readable`; resolves with the session ID it named
// and a readable of the payload.
async function stripHeader (readable) {
  const reader = readable.getReader()
  try {
    return await payloadAfterHeader(reader)
  } catch (err) {
    reader.cancel(err).catch(() => {})
    throw err
  }
}

async function payloadAfterHeader (reader) {
  let buf = new Uint8Array(0)
  for (;;) {
    const signal = decodeVarint(buf, 0)
    const session = signal && decodeVarint(buf, signal[1])
    if (session != null) {
      if (signal[0] !== WebTransportStream) throw new Error(`stream starts with 0x${signal[0].toString(16)}, not a WebTransport stream`)
      const rest = buf.subarray(signal[1] + session[1])
      const payload = new ReadableStream({
        start (c) { if (rest.length > 0) c.enqueue(rest) },
        async pull (c) {
          const { value, done } = await reader.read()
          if (done) c.close()
          else c.enqueue(value)
        },
        cancel (reason) { return reader.cancel(reason) }
      })
      return { sessionId: session[0], readable: payload }
    }
    if (buf.length > MaxHeader) throw new Error('WebTransport stream header too long')
    const { value, done } = await reader.read()
    if (done) throw new Error('stream ended inside its header')
    const next = new Uint8Array(buf.length + value.length)
    next.set(buf)
    next.set(value, buf.length)
    buf = next
  }
}

// `closeSession` ends the session (and with it the connection).
export function sessionStreams (conn, closeSession) {
  // The session ID is the dialler's CONNECT stream; every stream it opens names it, and the first
  // one (Noise) comes before we open any.
  let sessionId = null
  const incoming = conn.incomingBidirectionalStreams.getReader()
  const incomingBidirectionalStreams = new ReadableStream({
    async pull (c) {
      for (;;) {
        const { value, done } = await incoming.read()
        if (done) {
          c.close()
          return
        }
        try {
          const { sessionId: id, readable } = await stripHeader(value.readable)
          if (sessionId === null) sessionId = id
          if (id !== sessionId) throw new Error(`stream for session ${id}, ours is ${sessionId}`)
          c.enqueue({ readable, writable: value.writable })
          return
        } catch (err) {
          // Not ours to serve: refuse that stream, keep the session.
          value.writable.abort(err).catch(() => {})
        }
      }
    }
  })
  return {
    incomingBidirectionalStreams,
    async createBidirectionalStream () {
      if (sessionId === null) throw new Error('no session stream seen yet')
      const stream = await conn.createBidirectionalStream()
      const writer = stream.writable.getWriter()
      await writer.write(Uint8Array.from([...encodeVarint(WebTransportStream), ...encodeVarint(sessionId)]))
      writer.releaseLock()
      return stream
    },
    close () {
      closeSession()
    }
  }
}
