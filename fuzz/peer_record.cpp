// Fuzzes signed envelopes and peer records: opening any input either fails or yields a record
// that names its signer, and a decoded record re-encodes to one that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/record/envelope.hpp"
#include "p2p/record/peerRecord.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace p2p::record;
    const std::span input(data, size);

    if (auto envelope = Open(input, PeerRecordDomain)) {
        auto record = OpenPeerRecord(input);
        if (record && !record->peerId.MatchesPublicKey(envelope->publicKey)) std::abort();
    }

    if (auto record = DecodePeerRecord(input)) {
        if (record->addrs.size() > MaxRecordAddrs) std::abort();
        auto again = DecodePeerRecord(EncodePeerRecord(*record));
        if (!again || !(*again == *record)) std::abort();
    }
    return 0;
}
