// A quic-go tracer for what the connection API does not tell: the negotiated QUIC version, and
// handshakes that fail before a connection is ever accepted.
package main

import (
	"context"
	"sync"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

type tracer struct {
	logging.NullTracer
	// onHandshakeError is called with the reason a connection closed before its handshake
	// finished; nil for a dialler, whose Dial returns that error itself.
	onHandshakeError func(error)
	conns            sync.Map // tracing ID -> *connTracer
}

type connTracer struct {
	logging.NullConnectionTracer
	parent *tracer
	id     uint64

	mu            sync.Mutex
	version       logging.VersionNumber
	handshakeDone bool
}

func (t *tracer) TracerForConnection(ctx context.Context, _ logging.Perspective, _ logging.ConnectionID) logging.ConnectionTracer {
	ct := &connTracer{parent: t}
	if id, ok := ctx.Value(quic.ConnectionTracingKey).(uint64); ok {
		ct.id = id
		t.conns.Store(id, ct)
	}
	return ct
}

// version is the QUIC version conn runs, or 0 if the tracer never saw it.
func (t *tracer) version(conn quic.Connection) logging.VersionNumber {
	id, ok := conn.Context().Value(quic.ConnectionTracingKey).(uint64)
	if !ok {
		return 0
	}
	ct, ok := t.conns.Load(id)
	if !ok {
		return 0
	}
	c := ct.(*connTracer)
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.version
}

func (c *connTracer) NegotiatedVersion(chosen logging.VersionNumber, _, _ []logging.VersionNumber) {
	c.mu.Lock()
	c.version = chosen
	c.mu.Unlock()
}

// The handshake keys are dropped once the handshake is confirmed: from then on a close is an
// ordinary one.
func (c *connTracer) DroppedEncryptionLevel(level logging.EncryptionLevel) {
	if level != logging.EncryptionHandshake {
		return
	}
	c.mu.Lock()
	c.handshakeDone = true
	c.mu.Unlock()
}

func (c *connTracer) ClosedConnection(err error) {
	c.mu.Lock()
	done := c.handshakeDone
	c.mu.Unlock()
	if !done && c.parent.onHandshakeError != nil {
		c.parent.onHandshakeError(err)
	}
}

func (c *connTracer) Close() { c.parent.conns.Delete(c.id) }
