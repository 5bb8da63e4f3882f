// A listen-only js-libp2p WebTransport transport for Deno (run with --unstable-net): QUIC from
// Deno.QuicEndpoint with ALPN h3 and a fresh self-signed ECDSA P-256 certificate, the session set
// up by Deno.upgradeWebTransport, its streams read straight from QUIC (wt-session.mjs), Noise as
// responder on the first bidirectional stream with our certificate hash in its
// webtransport_certhashes extension, then js's own upgrader with encryption skipped and js's
// WebTransport muxer (one WebTransport stream per libp2p stream).
// js ships only a WebTransport dialler, for browsers; this is the other end for tests.
//
// Misbehaviour for dialler tests, all in `faults`:
//   certhashExt: false     the Noise extension lists another hash instead of ours
//   certDays: n            certificate valid n days (a dialler must refuse more than 14)
//   connectStatus: n       answer the CONNECT with status n (by hand: no session follows)
//   settingsWithoutWt: true
//                          our SETTINGS offer extended CONNECT and datagrams but no WebTransport
//                          (by hand; a CONNECT that still comes is answered 200, and nothing
//                          more happens on the session)
import 'reflect-metadata'
import * as x509 from '@peculiar/x509'
import { noise } from '@chainsafe/libp2p-noise'
import { serviceCapabilities, transportSymbol } from '@libp2p/interface'
import { multiaddr } from '@multiformats/multiaddr'
import { TypedEventEmitter } from 'main-event'
import { base64url } from 'multiformats/bases/base64'
import { sha256 } from 'multiformats/hashes/sha2'
import { answerByHand, NoWebTransportSettings, WebTransportSettings } from './wt-h3.mjs'
import { sessionStreams } from './wt-session.mjs'

// js's WebTransport muxer, its stream wrapper for the Noise stream and its session-as-connection
// are not exported; they live beside the package's entry point.
const wtDist = new URL('.', import.meta.resolve('@libp2p/webtransport'))
const { webtransportMuxer } = await import(new URL('muxer.js', wtDist))
const { toMultiaddrConnection } = await import(new URL('session-to-conn.js', wtDist))
const { WebTransportMessageStream } = await import(new URL('utils/webtransport-message-stream.js', wtDist))

const SessionPath = '/.well-known/libp2p-webtransport'
const DayMs = 24 * 3600 * 1000

async function makeCertificate (days) {
  const alg = { name: 'ECDSA', namedCurve: 'P-256', hash: 'SHA-256' }
  const keys = await crypto.subtle.generateKey(alg, true, ['sign', 'verify'])
  // Backdated a little so that a dialler's clock a few seconds behind still accepts it.
  const notBefore = new Date(Date.now() - 60 * 1000)
  const cert = await x509.X509CertificateGenerator.createSelfSigned({
    serialNumber: Array.from(crypto.getRandomValues(new Uint8Array(8)), b => b.toString(16).padStart(2, '0')).join(''),
    name: 'CN=libp2p webtransport test peer',
    notBefore,
    notAfter: new Date(notBefore.getTime() + days * DayMs),
    keys,
    signingAlgorithm: alg
  }, crypto) // @libp2p/tls, once loaded, sets the library's default provider to another one
  const pkcs8 = new Uint8Array(await crypto.subtle.exportKey('pkcs8', keys.privateKey))
  const keyPem = '-----BEGIN PRIVATE KEY-----\n' +
    btoa(String.fromCharCode(...pkcs8)).match(/.{1,64}/g).join('\n') + '\n-----END PRIVATE KEY-----\n'
  const certhash = await sha256.digest(new Uint8Array(cert.rawData))
  return { certPem: cert.toString('pem'), keyPem, certhash }
}

class DenoWebTransportListener extends TypedEventEmitter {
  constructor (components, { upgrader, faults, report }) {
    super()
    this.components = components
    this.upgrader = upgrader
    this.faults = faults
    this.report = report
    this.log = components.logger.forComponent('vaplo:wt-listener')
    this.addrs = []
  }

  async listen (ma) {
    const parts = ma.getComponents()
    const host = parts.find(c => c.name === 'ip4')?.value
    const port = Number(parts.find(c => c.name === 'udp')?.value)
    const cert = await makeCertificate(this.faults.certDays ?? 14)
    // What the Noise extension announces: ours, or with certhashExt false only a stranger's.
    const announced = this.faults.certhashExt === false
      ? [(await sha256.digest(new TextEncoder().encode('not our certificate'))).bytes]
      : [cert.certhash.bytes]
    this.encrypter = noise({ extensions: { webtransportCerthashes: announced } })(this.components)
    this.endpoint = new Deno.QuicEndpoint({ hostname: host, port })
    const quic = this.endpoint.listen({ alpnProtocols: ['h3'], cert: cert.certPem, key: cert.keyPem })
    const bound = this.endpoint.addr
    this.addrs = [multiaddr(`/ip4/${bound.hostname}/udp/${bound.port}/quic-v1/webtransport/certhash/${base64url.encode(cert.certhash.bytes)}`)]
    void (async () => {
      for await (const incoming of quic) {
        this.session(incoming).catch(err => this.report({ event: 'error', where: 'session', message: err.message }))
      }
    })().catch(err => this.safeDispatchEvent('error', { detail: err }))
    this.safeDispatchEvent('listening')
  }

  async session (incoming) {
    const conn = await incoming.accept()
    const from = conn.remoteAddr
    const remoteAddr = multiaddr(`/ip4/${from.hostname}/udp/${from.port}/quic-v1/webtransport`)
    this.report({ event: 'quic', remote: `${from.hostname}:${from.port}` })
    const { connectStatus, settingsWithoutWt } = this.faults
    if (connectStatus !== undefined || settingsWithoutWt) {
      await answerByHand(conn, {
        settings: settingsWithoutWt ? NoWebTransportSettings : WebTransportSettings,
        status: connectStatus ?? 200
      }, this.report)
      return
    }

    // Deno answers the session's CONNECT; its stream wrappers are not used past that: closing
    // one sends no FIN and a FIN that arrives never ends the read side, while Deno's plain QUIC
    // streams do both. So the session's streams are taken from the QUIC connection (wt-session.mjs).
    let wt
    try {
      wt = await Deno.upgradeWebTransport(conn)
    } catch (err) {
      // Deno refuses a client whose SETTINGS lack WebTransport but leaves the connection open:
      // close it, so that the dialler learns at once (H3_SETTINGS_ERROR).
      conn.close({ closeCode: 0x109, reason: err.message })
      throw err
    }
    const url = new URL(wt.url)
    if (url.pathname !== SessionPath || url.searchParams.get('type') !== 'noise') {
      // Deno has already answered 200; closing at once is the nearest to a refusal.
      this.report({ event: 'error', where: 'session', message: `unexpected session URL ${wt.url}` })
      wt.close({ closeCode: 404, reason: 'not a libp2p session' })
      return
    }
    await wt.ready
    this.report({ event: 'session', url: wt.url })
    const session = sessionStreams(conn, () => wt.close())

    let closed = false
    const cleanUpWTSession = () => {
      if (closed) return
      closed = true
      try { session.close() } catch {}
    }
    const maConn = toMultiaddrConnection({
      remoteAddr,
      cleanUpWTSession,
      direction: 'inbound',
      log: this.components.logger.forComponent('vaplo:wt-listener:connection')
    })
    // The dialler hanging up ends the QUIC connection only: tell libp2p, which would otherwise
    // keep the connection listed.
    conn.closed.catch(() => {}).finally(() => {
      cleanUpWTSession()
      maConn.onTransportClosed()
    })
    try {
      // The dialler's first bidirectional stream carries Noise; later ones belong to the muxer.
      const incomingStreams = session.incomingBidirectionalStreams.getReader()
      const { value: first, done } = await incomingStreams.read()
      incomingStreams.releaseLock()
      if (done) throw new Error('session ended before the Noise stream')
      const messages = new WebTransportMessageStream({ stream: first, log: maConn.log.newScope('noise') })
      const { remotePeer } = await this.encrypter.secureInbound(messages, { skipStreamMuxerNegotiation: true })
      await messages.close()
      this.report({ event: 'secured', peer: remotePeer.toString() })
      await this.upgrader.upgradeInbound(maConn, {
        skipEncryption: true,
        skipProtection: true,
        remotePeer,
        muxerFactory: webtransportMuxer(session)
      })
    } catch (err) {
      cleanUpWTSession()
      throw err
    }
  }

  getAddrs () {
    return this.addrs
  }

  updateAnnounceAddrs () {}

  async close () {
    this.endpoint?.close()
    this.safeDispatchEvent('close')
  }
}

class DenoWebTransport {
  constructor (components, init) {
    this.components = components
    this.init = init
    this[Symbol.toStringTag] = 'vaplo-deno-webtransport-listener'
    this[transportSymbol] = true
    this[serviceCapabilities] = ['@libp2p/transport']
  }

  async dial () {
    throw new Error('this transport only listens')
  }

  createListener ({ upgrader }) {
    return new DenoWebTransportListener(this.components, { upgrader, ...this.init })
  }

  listenFilter (addrs) {
    return addrs.filter(a => a.toString().endsWith('/quic-v1/webtransport'))
  }

  dialFilter () {
    return []
  }
}

// `report` gets one object per session event ({event: ...}); `faults` as described above.
export function denoWebTransportListener ({ faults = {}, report = () => {} } = {}) {
  return (components) => new DenoWebTransport(components, { faults, report })
}
