// The "/dnn/1.0.0" exchange of the js test peers, as a node does it: on every DNN stream send one
// node list line, read lines, and dial the listed peers we hold no address for. Shared by
// dnn-peer.mjs (Node) and the WebTransport peers (Deno), so it imports nothing of Node's.
//
// Events printed: {"event":"add","peer":..,"addr":..}, {"event":"sent","peer":..,"line":..},
// {"event":"received","peer":..,"line":..}, {"event":"remove","peer":..,"error":..},
// {"event":"decode-error",...}; raw() adds raw-received, raw-ended, raw-sent, raw-send-failed.
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

export const DnnProtocol = '/dnn/1.0.0'

// DNN on a js-libp2p node, its events through print. A peer that cannot dial out (a listen-only
// transport) passes onConnectFailed to say so; a node ignores such failures, as ours does.
export function dnnPeer (node, print, { onConnectFailed = () => {} } = {}) {
  const encoder = new TextEncoder()
  const decoder = new TextDecoder()

  async function addressesOf (id) {
    try {
      const peer = await node.peerStore.get(id)
      return peer.addresses.map(a => a.multiaddr)
    } catch {
      return []
    }
  }

  // The node list for a stream: every known peer but us and the remote, with its last address
  // stripped of any /p2p/ part.
  async function nodeListFor (remote) {
    const nodes = []
    for (const peer of await node.peerStore.all()) {
      if (peer.id.equals(node.peerId) || peer.id.equals(remote)) continue
      if (peer.addresses.length === 0) continue
      const addr = peer.addresses[peer.addresses.length - 1].multiaddr.decapsulateCode(421).toString()
      nodes.push({ address: addr, id: peer.id.toString() })
    }
    return JSON.stringify({ nodes })
  }

  async function * lines (stream) {
    let pending = ''
    for await (const chunk of stream) {
      pending += decoder.decode(chunk.subarray ? chunk.subarray() : chunk, { stream: true })
      let at
      while ((at = pending.indexOf('\n')) >= 0) {
        yield pending.slice(0, at + 1)
        pending = pending.slice(at + 1)
      }
    }
  }

  async function send (stream, text) {
    if (!stream.send(encoder.encode(text))) await stream.onDrain()
  }

  // The exchange on one DNN stream, the same at both ends.
  async function runStream (stream, connection) {
    const remote = connection.remotePeer
    print({ event: 'add', peer: remote.toString(), addr: connection.remoteAddr.toString() })
    const reader = (async () => {
      try {
        for await (const line of lines(stream)) {
          print({ event: 'received', peer: remote.toString(), line })
          let list
          try {
            const message = JSON.parse(line)
            if (message.type !== 'nodelist') {
              print({ event: 'decode-error', peer: remote.toString(), error: `unknown message type \`${message.type}\`` })
              continue
            }
            list = JSON.parse(message.data)
          } catch (err) {
            print({ event: 'decode-error', peer: remote.toString(), error: err.message })
            return
          }
          for (const n of list.nodes ?? []) {
            const id = peerIdFromString(n.id)
            if (id.equals(remote) || id.equals(node.peerId)) continue
            if ((await addressesOf(id)).length > 0) continue
            const address = `${n.address}/p2p/${n.id}`
            try {
              await connect(address)
            } catch (err) {
              onConnectFailed(address, err)
            }
          }
        }
        print({ event: 'remove', peer: remote.toString(), error: 'EOF' })
      } catch (err) {
        print({ event: 'remove', peer: remote.toString(), error: err.message })
      }
    })()
    const line = JSON.stringify({ type: 'nodelist', data: await nodeListFor(remote) }) + '\n'
    try { await send(stream, line) } catch {}
    print({ event: 'sent', peer: remote.toString(), line })
    await reader
  }

  // DNN connect: dial, open a stream, run the exchange in the background.
  async function connect (address) {
    const connection = await node.dial(multiaddr(address))
    const stream = await connection.newStream(DnnProtocol)
    runStream(stream, connection).catch(err => print({ event: 'error', where: 'stream', message: err.message }))
    return connection
  }

  // Opens a DNN stream and sends bytes as given; reports what comes back and how the stream ends.
  async function raw (address, text) {
    const connection = await node.dial(multiaddr(address))
    const stream = await connection.newStream(DnnProtocol)
    const peer = connection.remotePeer.toString()
    ;(async () => {
      try {
        for await (const line of lines(stream)) print({ event: 'raw-received', peer, line })
        print({ event: 'raw-ended', peer, error: 'EOF' })
      } catch (err) {
        print({ event: 'raw-ended', peer, error: err.message })
      }
    })()
    try {
      await send(stream, text)
      print({ event: 'raw-sent', peer, bytes: text.length })
    } catch (err) {
      print({ event: 'raw-send-failed', peer, error: err.message })
    }
  }

  // Answers DNN streams, relayed ones too.
  async function serve () {
    await node.handle(DnnProtocol, (stream, connection) => {
      runStream(stream, connection).catch(err => print({ event: 'error', where: 'stream', message: err.message }))
    }, { maxInboundStreams: 256, maxOutboundStreams: 256, runOnLimitedConnection: true })
  }

  return { connect, raw, serve }
}
