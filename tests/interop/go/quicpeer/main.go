// A libp2p QUIC test peer: a listener speaking draft-29 and v1 with the libp2p TLS handshake,
// multistream-select, ping and echo, reporting what happens in plain lines on stdout.
//
// Output lines:
//
//	ready /ip4/127.0.0.1/udp/<port>/quic-v1/p2p/<peer> /ip4/127.0.0.1/udp/<port>/quic/p2p/<peer>
//	connected version=0x00000001 peer=<client peer>   (0xff00001d for draft-29)
//	closed <reason>
//	handshake-error <reason>
//	flood opened=<k> blocked=<n-k>
package main

import (
	"flag"
	"fmt"
	"io"
	"os"
	"os/signal"
	"strings"
	"syscall"

	quic "github.com/lucas-clemente/quic-go"
)

func parseVersions(s string) ([]quic.VersionNumber, error) {
	var out []quic.VersionNumber
	for _, name := range strings.Split(s, ",") {
		switch name {
		case "v1":
			out = append(out, quic.Version1)
		case "draft29":
			out = append(out, quic.VersionDraft29)
		default:
			return nil, fmt.Errorf("unknown version %q (v1, draft29)", name)
		}
	}
	return out, nil
}

// exitOnStop ends the peer on SIGTERM, SIGINT or the end of stdin, so a test that dies without
// stopping its peer does not leave it running.
func exitOnStop(watchStdin bool) {
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		os.Exit(0)
	}()
	if watchStdin {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			os.Exit(0)
		}()
	}
}

func main() {
	versions := flag.String("versions", "v1,draft29", "QUIC versions to accept: v1, draft29 or both")
	cert := flag.String("cert", "good", "certificate to present: good, noext (no libp2p extension), badsig (identity signature spoilt)")
	floodCount := flag.Int("flood", 0, "streams to open towards each client after the handshake")
	silentMode := flag.Bool("silent", false, "bind the port, print the ready line and never answer")
	selftest := flag.Bool("selftest", false, "dial a listener of our own with both versions and check what it does")
	flag.Parse()

	fail := func(err error) {
		fmt.Fprintln(os.Stderr, "quicpeer:", err)
		os.Exit(1)
	}
	var opts options
	var err error
	if opts.versions, err = parseVersions(*versions); err != nil {
		fail(err)
	}
	if opts.cert, err = parseCertMode(*cert); err != nil {
		fail(err)
	}
	opts.flood = *floodCount

	if *selftest {
		if err := runSelftest(opts); err != nil {
			fmt.Println("selftest FAILED:", err)
			os.Exit(1)
		}
		fmt.Println("selftest passed")
		return
	}

	exitOnStop(true)
	out := &lines{out: os.Stdout}
	if *silentMode {
		fail(silent(out))
	}
	s, err := listen(opts, out)
	if err != nil {
		fail(err)
	}
	out.emit("%s", readyLine(s.port(), s.id.peerID()))
	s.serve()
}
