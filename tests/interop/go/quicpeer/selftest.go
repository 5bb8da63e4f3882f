// The peer's own check: a client in the same program dials listeners of this peer with both QUIC
// versions, runs ping and echo, and checks that every spoilt certificate, a wrong peer ID, a
// refused version and the stream flood end the way a C++ test will rely on.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/rand"
	"errors"
	"fmt"
	"io"
	"os"
	"strings"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// eventTimeout bounds each wait for a listener line or a dial: loopback answers in
// milliseconds, so reaching it means the event is not coming.
const eventTimeout = 10 * time.Second

type testListener struct {
	*server
	tap chan string
}

func startListener(opts options, name string) (*testListener, error) {
	tap := make(chan string, 64)
	s, err := listen(opts, &lines{out: os.Stdout, prefix: name + ": ", tap: tap})
	if err != nil {
		return nil, err
	}
	go s.serve()
	return &testListener{server: s, tap: tap}, nil
}

// waitLine returns the listener's next line starting with prefix, skipping others.
func (l *testListener) waitLine(prefix string) (string, error) {
	deadline := time.After(eventTimeout)
	for {
		select {
		case line := <-l.tap:
			if strings.HasPrefix(line, prefix) {
				return line, nil
			}
		case <-deadline:
			return "", fmt.Errorf("no %q line from the listener", prefix)
		}
	}
}

type dialOptions struct {
	version    quic.VersionNumber
	id         *identity
	cert       certMode
	expectPeer string
	maxStreams int64 // streams the listener may open; 0 for quic-go's default
}

// dial returns the connection and the version the client's side runs.
func dial(port int, o dialOptions) (quic.Connection, quic.VersionNumber, error) {
	cert, err := newCertificate(o.id, o.cert)
	if err != nil {
		return nil, 0, err
	}
	tr := &tracer{}
	conf := &quic.Config{Versions: []quic.VersionNumber{o.version}, Tracer: tr, MaxIncomingStreams: o.maxStreams}
	ctx, cancel := context.WithTimeout(context.Background(), eventTimeout)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, fmt.Sprintf("127.0.0.1:%d", port), tlsConfig(cert, o.expectPeer), conf)
	if err != nil {
		return nil, 0, err
	}
	return conn, tr.version(conn), nil
}

// exchange negotiates on a new stream, proposing each protocol in turn until one is accepted;
// every one but the last must be refused.
func exchange(conn quic.Connection, protocols []string, payload []byte) ([]byte, error) {
	stream, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return nil, err
	}
	stream.SetDeadline(time.Now().Add(eventTimeout))
	r := bufio.NewReader(stream)
	last := protocols[len(protocols)-1]
	if err := writeMessage(stream, mssHeader); err != nil {
		return nil, err
	}
	for _, p := range protocols {
		if err := writeMessage(stream, p); err != nil {
			return nil, err
		}
	}
	if header, err := readMessage(r); err != nil || header != mssHeader {
		return nil, fmt.Errorf("multistream header: %q %v", header, err)
	}
	for _, p := range protocols {
		want := "na"
		if p == last {
			want = p
		}
		if got, err := readMessage(r); err != nil || got != want {
			return nil, fmt.Errorf("proposal %q: answer %q, want %q (%v)", p, got, want, err)
		}
	}
	if _, err := stream.Write(payload); err != nil {
		return nil, err
	}
	if err := stream.Close(); err != nil {
		return nil, err
	}
	// The whole answer up to the listener's FIN: it must close its side once it saw ours.
	return io.ReadAll(r)
}

func randomBytes(n int) []byte {
	b := make([]byte, n)
	rand.Read(b)
	return b
}

// checkSession dials with one version and runs ping (three rounds on one stream, after a
// refused proposal) and echo; the listener must report the same version and our peer ID.
func checkSession(l *testListener, version quic.VersionNumber, id *identity) error {
	conn, clientVersion, err := dial(l.port(), dialOptions{version: version, id: id, cert: certGood, expectPeer: l.id.peerID()})
	if err != nil {
		return fmt.Errorf("dial: %w", err)
	}
	defer conn.CloseWithError(0, "selftest done")
	if clientVersion != version {
		return fmt.Errorf("client runs version 0x%08x", uint32(clientVersion))
	}
	want := fmt.Sprintf("connected version=0x%08x peer=%s", uint32(version), id.peerID())
	if line, err := l.waitLine("connected "); err != nil || line != want {
		return fmt.Errorf("listener said %q, want %q (%v)", line, want, err)
	}
	ping := randomBytes(3 * pingSize)
	got, err := exchange(conn, []string{"/no/such/1.0.0", pingProtocol}, ping)
	if err != nil || !bytes.Equal(got, ping) {
		return fmt.Errorf("ping: %d bytes back (%v)", len(got), err)
	}
	echo := randomBytes(100000)
	got, err = exchange(conn, []string{echoProtocol}, echo)
	if err != nil || !bytes.Equal(got, echo) {
		return fmt.Errorf("echo: %d of %d bytes back (%v)", len(got), len(echo), err)
	}
	fmt.Printf("selftest version=0x%08x client=0x%08x peer=%s ping and echo ok\n", uint32(version),
		uint32(clientVersion), id.peerID())
	conn.CloseWithError(0, "selftest done")
	if _, err := l.waitLine("closed "); err != nil {
		return err
	}
	return nil
}

// refusal is one way a handshake must fail: which side spoils what, the dialler's error, and the
// listener's handshake-error line (the alert the dialler sent, or the listener's own reason).
type refusal struct {
	name        string
	listener    options
	client      certMode
	wrongPeer   bool
	version     quic.VersionNumber
	dialerError string // in the dial's error; empty if the listener is the one refusing
	listenError string // in the listener's handshake-error line; empty for no line
}

func checkRefusal(c refusal) error {
	l, err := startListener(c.listener, c.name)
	if err != nil {
		return err
	}
	defer l.listener.Close()
	id, err := newEd25519Identity()
	if err != nil {
		return err
	}
	expect := l.id.peerID()
	if c.wrongPeer {
		expect = id.peerID()
	}
	conn, _, err := dial(l.port(), dialOptions{version: c.version, id: id, cert: c.client, expectPeer: expect})
	if c.dialerError != "" {
		if err == nil {
			conn.CloseWithError(0, "")
			return errors.New("dial succeeded")
		}
		if !strings.Contains(err.Error(), c.dialerError) {
			return fmt.Errorf("dial failed with %q, want %q", err, c.dialerError)
		}
	} else if err == nil {
		// In TLS 1.3 the client is done before the listener has checked its certificate; the
		// refusal then arrives as the connection's close.
		defer conn.CloseWithError(0, "")
	}
	if c.listenError != "" {
		line, err := l.waitLine("handshake-error ")
		if err != nil {
			return err
		}
		if !strings.Contains(line, c.listenError) {
			return fmt.Errorf("listener said %q, want %q", line, c.listenError)
		}
	}
	fmt.Printf("selftest refused: %s\n", c.name)
	return nil
}

// checkFlood: a client granting 3 streams must see the listener stop at 3.
func checkFlood(versions []quic.VersionNumber) error {
	const granted, asked = 3, 8
	l, err := startListener(options{versions: versions, cert: certGood, flood: asked}, "flood")
	if err != nil {
		return err
	}
	defer l.listener.Close()
	id, err := newEd25519Identity()
	if err != nil {
		return err
	}
	conn, _, err := dial(l.port(), dialOptions{version: versions[0], id: id, cert: certGood, expectPeer: l.id.peerID(), maxStreams: granted})
	if err != nil {
		return fmt.Errorf("dial: %w", err)
	}
	defer conn.CloseWithError(0, "")
	want := fmt.Sprintf("flood opened=%d blocked=%d", granted, asked-granted)
	if line, err := l.waitLine("flood "); err != nil || line != want {
		return fmt.Errorf("listener said %q, want %q (%v)", line, want, err)
	}
	fmt.Println("selftest flood ok")
	return nil
}

func runSelftest(opts options) error {
	if err := checkVectors(); err != nil {
		return err
	}
	primary, err := startListener(opts, "listener")
	if err != nil {
		return err
	}
	defer primary.listener.Close()
	ed, err := newEd25519Identity()
	if err != nil {
		return err
	}
	ecdsaID, err := newECDSAIdentity()
	if err != nil {
		return err
	}
	for _, v := range opts.versions {
		for _, id := range []*identity{ed, ecdsaID} {
			if err := checkSession(primary, v, id); err != nil {
				return fmt.Errorf("version 0x%08x, peer %s: %w", uint32(v), id.peerID(), err)
			}
		}
	}
	if opts.cert != certGood || opts.flood != 0 {
		// The session above already used the spoilt listener the flags asked for.
		return nil
	}
	both := []quic.VersionNumber{quic.Version1, quic.VersionDraft29}
	good := options{versions: both, cert: certGood}
	refusals := []refusal{
		{name: "listener without extension", listener: options{versions: both, cert: certNoExt}, client: certGood,
			version: quic.Version1, dialerError: "no libp2p extension", listenError: "bad certificate"},
		{name: "listener with bad signature", listener: options{versions: both, cert: certBadSig}, client: certGood,
			version: quic.VersionDraft29, dialerError: "does not verify", listenError: "bad certificate"},
		{name: "client without extension", listener: good, client: certNoExt, version: quic.Version1,
			listenError: "no libp2p extension"},
		{name: "client with bad signature", listener: good, client: certBadSig, version: quic.VersionDraft29,
			listenError: "does not verify"},
		{name: "wrong peer ID", listener: good, client: certGood, wrongPeer: true, version: quic.Version1,
			dialerError: "expected", listenError: "bad certificate"},
		// Version negotiation is stateless: the listener has no connection to report on.
		{name: "draft-29 to a v1 listener", listener: options{versions: []quic.VersionNumber{quic.Version1}, cert: certGood},
			client: certGood, version: quic.VersionDraft29, dialerError: "no compatible QUIC version"},
	}
	for _, c := range refusals {
		if err := checkRefusal(c); err != nil {
			return fmt.Errorf("%s: %w", c.name, err)
		}
	}
	return checkFlood(both)
}
