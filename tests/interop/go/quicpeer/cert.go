// The libp2p TLS certificate: a self-signed certificate for a fresh P-256 key, carrying the
// identity key and its signature over the certificate's key in a private extension.
package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/asn1"
	"errors"
	"fmt"
	"math/big"
	"time"
)

var libp2pExtensionOID = asn1.ObjectIdentifier{1, 3, 6, 1, 4, 1, 53594, 1, 1}

const signaturePrefix = "libp2p-tls-handshake:"

type signedKey struct {
	PublicKey []byte
	Signature []byte
}

// certMode spoils our own certificate on purpose, so a dialler's refusals can be tested.
type certMode string

const (
	certGood   certMode = "good"
	certNoExt  certMode = "noext"  // no libp2p extension at all
	certBadSig certMode = "badsig" // the identity signature does not match the certificate key
)

func parseCertMode(s string) (certMode, error) {
	switch m := certMode(s); m {
	case certGood, certNoExt, certBadSig:
		return m, nil
	}
	return "", fmt.Errorf("unknown -cert %q (good, noext, badsig)", s)
}

// newCertificate makes the certificate id presents. It is critical, as js and rust write it, so
// a verifier that does not know the extension must fail instead of skipping it.
func newCertificate(id *identity, mode certMode) (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	spki, err := x509.MarshalPKIXPublicKey(&key.PublicKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	sig, err := id.sign(append([]byte(signaturePrefix), spki...))
	if err != nil {
		return tls.Certificate{}, err
	}
	if mode == certBadSig {
		sig[len(sig)/2] ^= 0xff
	}
	ext, err := asn1.Marshal(signedKey{PublicKey: id.pub, Signature: sig})
	if err != nil {
		return tls.Certificate{}, err
	}
	serial, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 63))
	if err != nil {
		return tls.Certificate{}, err
	}
	now := time.Now()
	tmpl := &x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{SerialNumber: serial.String()},
		// An hour back so a peer whose clock runs a little behind still accepts it.
		NotBefore: now.Add(-time.Hour),
		NotAfter:  now.AddDate(1, 0, 0),
	}
	if mode != certNoExt {
		tmpl.ExtraExtensions = []pkix.Extension{{Id: libp2pExtensionOID, Critical: true, Value: ext}}
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

// verifyCertificate checks a peer's chain the libp2p way and returns its identity key protobuf.
// The chain is not checked against any authority: the certificate is trusted through the
// identity key that signed its key.
func verifyCertificate(rawCerts [][]byte) ([]byte, error) {
	if len(rawCerts) != 1 {
		return nil, fmt.Errorf("expected one certificate, got %d", len(rawCerts))
	}
	cert, err := x509.ParseCertificate(rawCerts[0])
	if err != nil {
		return nil, fmt.Errorf("certificate: %w", err)
	}
	now := time.Now()
	if now.Before(cert.NotBefore) || now.After(cert.NotAfter) {
		return nil, errors.New("certificate not valid now")
	}
	// CheckSignatureFrom would insist on a CA certificate; the self-signature is all there is.
	if err := cert.CheckSignature(cert.SignatureAlgorithm, cert.RawTBSCertificate, cert.Signature); err != nil {
		return nil, fmt.Errorf("certificate self-signature: %w", err)
	}
	for _, oid := range cert.UnhandledCriticalExtensions {
		if !oid.Equal(libp2pExtensionOID) {
			return nil, fmt.Errorf("unknown critical extension %v", oid)
		}
	}
	var value []byte
	for _, ext := range cert.Extensions {
		if ext.Id.Equal(libp2pExtensionOID) {
			value = ext.Value
		}
	}
	if value == nil {
		return nil, errors.New("certificate has no libp2p extension")
	}
	var sk signedKey
	rest, err := asn1.Unmarshal(value, &sk)
	if err != nil {
		return nil, fmt.Errorf("libp2p extension: %w", err)
	}
	if len(rest) != 0 {
		return nil, errors.New("libp2p extension: trailing bytes")
	}
	msg := append([]byte(signaturePrefix), cert.RawSubjectPublicKeyInfo...)
	if err := verifyIdentitySignature(sk.PublicKey, msg, sk.Signature); err != nil {
		return nil, err
	}
	return sk.PublicKey, nil
}

// peerCertificateID is the peer ID behind a finished handshake's certificate.
func peerCertificateID(certs []*x509.Certificate) string {
	if len(certs) != 1 {
		return "unknown"
	}
	pub, err := verifyCertificate([][]byte{certs[0].Raw})
	if err != nil {
		return "unknown"
	}
	return peerIDFromPublicKey(pub)
}

// tlsConfig is the TLS side of both ends: TLS 1.3, ALPN "libp2p", a certificate demanded from
// the client, no resumption. expectPeer (client only) is the peer ID the dialled address named.
func tlsConfig(cert tls.Certificate, expectPeer string) *tls.Config {
	return &tls.Config{
		Certificates:           []tls.Certificate{cert},
		MinVersion:             tls.VersionTLS13,
		NextProtos:             []string{"libp2p"},
		ClientAuth:             tls.RequireAnyClientCert,
		InsecureSkipVerify:     true, // verifyCertificate replaces the chain check
		SessionTicketsDisabled: true,
		VerifyPeerCertificate: func(rawCerts [][]byte, _ [][]*x509.Certificate) error {
			pub, err := verifyCertificate(rawCerts)
			if err != nil {
				return err
			}
			if got := peerIDFromPublicKey(pub); expectPeer != "" && got != expectPeer {
				return fmt.Errorf("peer is %s, expected %s", got, expectPeer)
			}
			return nil
		},
	}
}
