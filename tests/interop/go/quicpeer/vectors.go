// Published vectors the selftest checks our encoders and the certificate check against: our own
// client and listener agreeing with each other would not catch a mistake both share.
package main

import (
	"encoding/hex"
	"fmt"
)

// An Ed25519 public key and the peer ID text every implementation derives from it.
const (
	vectorPublicKey = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
	vectorPeerID    = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"
)

// A certificate made by another implementation (Ed25519 identity, non-critical extension,
// valid 1975 to 4096) and the peer ID it proves.
const (
	vectorCert       = "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77"
	vectorCertPeerID = "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"
)

func checkVectors() error {
	key, _ := hex.DecodeString(vectorPublicKey)
	if got := peerIDFromPublicKey(encodePublicKey(keyTypeEd25519, key)); got != vectorPeerID {
		return fmt.Errorf("peer ID of the vector key: %s, want %s", got, vectorPeerID)
	}
	der, _ := hex.DecodeString(vectorCert)
	pub, err := verifyCertificate([][]byte{der})
	if err != nil {
		return fmt.Errorf("vector certificate: %w", err)
	}
	if got := peerIDFromPublicKey(pub); got != vectorCertPeerID {
		return fmt.Errorf("vector certificate proves %s, want %s", got, vectorCertPeerID)
	}
	fmt.Println("selftest vectors ok")
	return nil
}
