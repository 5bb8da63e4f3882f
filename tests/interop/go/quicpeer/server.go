// The QUIC listener: accepts libp2p connections and serves ping and echo on every stream the
// client opens; optionally floods the client with streams of its own.
package main

import (
	"bufio"
	"context"
	"errors"
	"fmt"
	"io"
	"net"
	"sync"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	pingProtocol = "/ipfs/ping/1.0.0"
	echoProtocol = "/echo/1.0.0"
	pingSize     = 32
)

type options struct {
	versions []quic.VersionNumber
	cert     certMode
	flood    int // streams to open towards each client; 0 for none
}

// lines writes whole output lines one at a time; tap, when set, also receives each line (the
// selftest reads its own listener's output that way).
type lines struct {
	mu     sync.Mutex
	out    io.Writer
	prefix string // tells the selftest's listeners apart in its output
	tap    chan string
}

func (l *lines) emit(format string, args ...interface{}) {
	text := fmt.Sprintf(format, args...)
	l.mu.Lock()
	fmt.Fprintln(l.out, l.prefix+text) // os.Stdout is unbuffered: each line leaves at once
	l.mu.Unlock()
	if l.tap != nil {
		l.tap <- text
	}
}

type server struct {
	id       *identity
	listener quic.Listener
	tracer   *tracer
	out      *lines
	opts     options
}

func listen(opts options, out *lines) (*server, error) {
	id, err := newEd25519Identity()
	if err != nil {
		return nil, err
	}
	cert, err := newCertificate(id, opts.cert)
	if err != nil {
		return nil, err
	}
	s := &server{id: id, out: out, opts: opts}
	s.tracer = &tracer{onHandshakeError: func(err error) { out.emit("handshake-error %v", err) }}
	conf := &quic.Config{
		Versions: opts.versions,
		Tracer:   s.tracer,
		// Default is 100; go-libp2p allows 256, so a dialler meets the same credit here.
		MaxIncomingStreams: 256,
	}
	s.listener, err = quic.ListenAddr("127.0.0.1:0", tlsConfig(cert, ""), conf)
	if err != nil {
		return nil, err
	}
	return s, nil
}

func (s *server) port() int { return s.listener.Addr().(*net.UDPAddr).Port }

// readyLine names the listener by both address forms, /quic-v1 first, whatever -versions says,
// so a test can also dial the version the listener refuses.
func readyLine(port int, peer string) string {
	return fmt.Sprintf("ready /ip4/127.0.0.1/udp/%d/quic-v1/p2p/%s /ip4/127.0.0.1/udp/%d/quic/p2p/%s",
		port, peer, port, peer)
}

// serve accepts until the listener closes.
func (s *server) serve() {
	for {
		conn, err := s.listener.Accept(context.Background())
		if err != nil {
			return
		}
		go s.handle(conn)
	}
}

func (s *server) handle(conn quic.Connection) {
	peer := peerCertificateID(conn.ConnectionState().TLS.PeerCertificates)
	s.out.emit("connected version=0x%08x peer=%s", uint32(s.tracer.version(conn)), peer)
	if s.opts.flood > 0 {
		go flood(conn, s.opts.flood, s.out)
	}
	for {
		stream, err := conn.AcceptStream(context.Background())
		if err != nil {
			s.out.emit("closed %v", err)
			return
		}
		go serveStream(stream)
	}
}

func supported(p string) bool { return p == pingProtocol || p == echoProtocol }

// serveStream negotiates and runs one client stream. A broken stream is reset both ways, so the
// client sees the failure instead of waiting.
func serveStream(stream quic.Stream) {
	r := bufio.NewReader(stream)
	protocol, err := respond(r, stream, supported)
	if err == nil {
		switch protocol {
		case pingProtocol:
			err = servePing(r, stream)
		case echoProtocol:
			err = serveEcho(r, stream)
		}
	}
	if err != nil {
		stream.CancelRead(0)
		stream.CancelWrite(0)
		return
	}
	stream.Close()
}

// servePing echoes 32-byte payloads until the client's FIN; a FIN inside a payload is an error.
func servePing(r *bufio.Reader, w io.Writer) error {
	buf := make([]byte, pingSize)
	for {
		if _, err := io.ReadFull(r, buf); err != nil {
			if errors.Is(err, io.EOF) {
				return nil
			}
			return err
		}
		if _, err := w.Write(buf); err != nil {
			return err
		}
	}
}

// serveEcho sends everything back; the caller's Close sends our FIN after the client's.
func serveEcho(r *bufio.Reader, w io.Writer) error {
	_, err := io.Copy(w, r)
	return err
}

// flood opens n streams at once without waiting for credit and says how many the client's
// stream limit let through. Each proposes ping, so the client has to answer or refuse each one.
// The streams stay open: closing them would hand the credit back.
func flood(conn quic.Connection, n int, out *lines) {
	opened := 0
	for ; opened < n; opened++ {
		stream, err := conn.OpenStream()
		if err != nil {
			break
		}
		if err := writeMessage(stream, mssHeader); err != nil {
			break
		}
		if err := writeMessage(stream, pingProtocol); err != nil {
			break
		}
		go io.Copy(io.Discard, stream)
	}
	out.emit("flood opened=%d blocked=%d", opened, n-opened)
}

// silent binds a UDP port and never answers: for a dialler's time limits.
func silent(out *lines) error {
	id, err := newEd25519Identity()
	if err != nil {
		return err
	}
	conn, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return err
	}
	out.emit("%s", readyLine(conn.LocalAddr().(*net.UDPAddr).Port, id.peerID()))
	buf := make([]byte, 65536)
	for {
		if _, _, err := conn.ReadFrom(buf); err != nil {
			return err
		}
	}
}
