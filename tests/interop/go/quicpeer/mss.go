// multistream-select 1.0.0 on one QUIC stream: uvarint-length-prefixed lines ending in "\n".
package main

import (
	"bufio"
	"errors"
	"fmt"
	"io"
)

const (
	mssHeader = "/multistream/1.0.0"
	// go and js refuse longer messages; a peer sending more is broken or hostile.
	mssMaxMessage = 1024
)

func writeMessage(w io.Writer, text string) error {
	msg := appendUvarint(nil, uint64(len(text)+1))
	msg = append(append(msg, text...), '\n')
	_, err := w.Write(msg)
	return err
}

func readMessage(r *bufio.Reader) (string, error) {
	var size uint64
	for shift := 0; ; shift += 7 {
		b, err := r.ReadByte()
		if err != nil {
			return "", err
		}
		if shift > 14 {
			return "", errors.New("multistream: length varint too long")
		}
		size |= uint64(b&0x7f) << shift
		if b&0x80 == 0 {
			break
		}
	}
	if size == 0 || size > mssMaxMessage {
		return "", fmt.Errorf("multistream: message of %d bytes", size)
	}
	buf := make([]byte, size)
	if _, err := io.ReadFull(r, buf); err != nil {
		return "", err
	}
	if buf[size-1] != '\n' {
		return "", errors.New("multistream: message without newline")
	}
	return string(buf[:size-1]), nil
}

// respond runs the listener side: our header at once (as go does), the dialler's header, then
// proposals answered with an echo or "na" until one is supported. r keeps any protocol bytes
// that arrived with the proposal for the handler.
func respond(r *bufio.Reader, w io.Writer, supported func(string) bool) (string, error) {
	if err := writeMessage(w, mssHeader); err != nil {
		return "", err
	}
	header, err := readMessage(r)
	if err != nil {
		return "", err
	}
	if header != mssHeader {
		return "", fmt.Errorf("multistream: header %q", header)
	}
	for {
		proposal, err := readMessage(r)
		if err != nil {
			return "", err
		}
		if supported(proposal) {
			return proposal, writeMessage(w, proposal)
		}
		if err := writeMessage(w, "na"); err != nil {
			return "", err
		}
	}
}

// propose runs the dialler side for one protocol: header and proposal in one write, then both
// answers. It reports "na" as an error.
func propose(r *bufio.Reader, w io.Writer, protocol string) error {
	msg := appendUvarint(nil, uint64(len(mssHeader)+1))
	msg = append(append(msg, mssHeader...), '\n')
	msg = appendUvarint(msg, uint64(len(protocol)+1))
	msg = append(append(msg, protocol...), '\n')
	if _, err := w.Write(msg); err != nil {
		return err
	}
	header, err := readMessage(r)
	if err != nil {
		return err
	}
	if header != mssHeader {
		return fmt.Errorf("multistream: header %q", header)
	}
	answer, err := readMessage(r)
	if err != nil {
		return err
	}
	if answer != protocol {
		return fmt.Errorf("multistream: %q answered with %q", protocol, answer)
	}
	return nil
}
