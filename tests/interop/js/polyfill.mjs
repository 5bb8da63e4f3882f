// Node 20 lacks Promise.withResolvers, which libp2p 3.x calls whatever the transport (QUIC too),
// and a global WebSocket; load this before libp2p and its transports.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

// Node 20 has a global WebSocket only behind a flag; @libp2p/websockets dials through the global,
// so the ws package (already here, under the listener) stands in.
if (typeof globalThis.WebSocket !== 'function') {
  const { WebSocket } = await import('ws')
  globalThis.WebSocket = WebSocket
}
