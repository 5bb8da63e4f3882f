// Identity keys, their protobuf form and peer IDs, written out by hand so the peer needs nothing
// beyond the standard library and quic-go.
package main

import (
	"crypto"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/x509"
	"errors"
	"fmt"
	"math/big"
)

// Key types of the PublicKey protobuf.
const (
	keyTypeRSA       = 0
	keyTypeEd25519   = 1
	keyTypeSecp256k1 = 2
	keyTypeECDSA     = 3
)

// identity is a libp2p identity key pair: the key a peer ID is made from, unrelated to the
// certificate's own key.
type identity struct {
	signer crypto.Signer
	pub    []byte // the PublicKey protobuf
}

func newEd25519Identity() (*identity, error) {
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return nil, err
	}
	return &identity{signer: priv, pub: encodePublicKey(keyTypeEd25519, pub)}, nil
}

// newECDSAIdentity gives the selftest a second key type, whose peer ID is a sha2-256 multihash.
func newECDSAIdentity() (*identity, error) {
	priv, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	spki, err := x509.MarshalPKIXPublicKey(&priv.PublicKey)
	if err != nil {
		return nil, err
	}
	return &identity{signer: priv, pub: encodePublicKey(keyTypeECDSA, spki)}, nil
}

func (id *identity) sign(msg []byte) ([]byte, error) {
	if _, ok := id.signer.(ed25519.PrivateKey); ok {
		return id.signer.Sign(rand.Reader, msg, crypto.Hash(0))
	}
	digest := sha256.Sum256(msg)
	return id.signer.Sign(rand.Reader, digest[:], crypto.SHA256)
}

func (id *identity) peerID() string { return peerIDFromPublicKey(id.pub) }

// encodePublicKey writes the PublicKey protobuf deterministically: field 1 then field 2, minimal
// varints. The bytes are signed and hashed, so there is exactly one valid encoding.
func encodePublicKey(keyType uint64, data []byte) []byte {
	out := []byte{0x08}
	out = appendUvarint(out, keyType)
	out = append(out, 0x12)
	out = appendUvarint(out, uint64(len(data)))
	return append(out, data...)
}

// decodePublicKey reads only the deterministic encoding: anything else would hash to another
// peer ID than the one the sender meant.
func decodePublicKey(b []byte) (keyType uint64, data []byte, err error) {
	if len(b) < 1 || b[0] != 0x08 {
		return 0, nil, errors.New("public key: type field missing")
	}
	keyType, n, err := readUvarint(b[1:])
	if err != nil {
		return 0, nil, fmt.Errorf("public key type: %w", err)
	}
	rest := b[1+n:]
	if len(rest) < 1 || rest[0] != 0x12 {
		return 0, nil, errors.New("public key: data field missing")
	}
	size, n, err := readUvarint(rest[1:])
	if err != nil {
		return 0, nil, fmt.Errorf("public key data length: %w", err)
	}
	rest = rest[1+n:]
	if uint64(len(rest)) != size {
		return 0, nil, errors.New("public key: data length does not match, or trailing fields")
	}
	return keyType, rest, nil
}

// verifyIdentitySignature checks sig over msg with the key of a PublicKey protobuf. Ed25519 and
// ECDSA are what the standard library verifies; secp256k1 and RSA identities are refused.
func verifyIdentitySignature(pubProto, msg, sig []byte) error {
	keyType, data, err := decodePublicKey(pubProto)
	if err != nil {
		return err
	}
	switch keyType {
	case keyTypeEd25519:
		if len(data) != ed25519.PublicKeySize {
			return fmt.Errorf("ed25519 identity key of %d bytes", len(data))
		}
		if !ed25519.Verify(ed25519.PublicKey(data), msg, sig) {
			return errors.New("identity signature does not verify (ed25519)")
		}
		return nil
	case keyTypeECDSA:
		parsed, err := x509.ParsePKIXPublicKey(data)
		if err != nil {
			return fmt.Errorf("ecdsa identity key: %w", err)
		}
		key, ok := parsed.(*ecdsa.PublicKey)
		if !ok {
			return errors.New("ecdsa identity key holds another key type")
		}
		digest := sha256.Sum256(msg)
		if !ecdsa.VerifyASN1(key, digest[:], sig) {
			return errors.New("identity signature does not verify (ecdsa)")
		}
		return nil
	case keyTypeSecp256k1:
		return errors.New("secp256k1 identity keys are not supported by this test peer")
	case keyTypeRSA:
		return errors.New("rsa identity keys are not supported by this test peer")
	default:
		return fmt.Errorf("unknown identity key type %d", keyType)
	}
}

// peerIDFromPublicKey: keys whose protobuf fits in 42 bytes are inlined (identity multihash),
// longer ones are hashed with sha2-256.
func peerIDFromPublicKey(pubProto []byte) string {
	var mh []byte
	if len(pubProto) <= 42 {
		mh = append([]byte{0x00, byte(len(pubProto))}, pubProto...)
	} else {
		digest := sha256.Sum256(pubProto)
		mh = append([]byte{0x12, 0x20}, digest[:]...)
	}
	return base58(mh)
}

func appendUvarint(out []byte, v uint64) []byte {
	for v >= 0x80 {
		out = append(out, byte(v)|0x80)
		v >>= 7
	}
	return append(out, byte(v))
}

// readUvarint refuses non-minimal encodings and values beyond 63 bits.
func readUvarint(b []byte) (uint64, int, error) {
	var v uint64
	for i := 0; i < len(b) && i < 9; i++ {
		v |= uint64(b[i]&0x7f) << (7 * i)
		if b[i]&0x80 == 0 {
			if i > 0 && b[i] == 0 {
				return 0, 0, errors.New("varint not minimal")
			}
			return v, i + 1, nil
		}
	}
	return 0, 0, errors.New("varint truncated or too long")
}

const base58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"

// base58 is base58btc; each leading zero byte becomes a '1'.
func base58(b []byte) string {
	n := new(big.Int).SetBytes(b)
	radix := big.NewInt(58)
	mod := new(big.Int)
	var out []byte
	for n.Sign() > 0 {
		n.DivMod(n, radix, mod)
		out = append(out, base58Alphabet[mod.Int64()])
	}
	for _, c := range b {
		if c != 0 {
			break
		}
		out = append(out, '1')
	}
	for i, j := 0, len(out)-1; i < j; i, j = i+1, j-1 {
		out[i], out[j] = out[j], out[i]
	}
	return string(out)
}
