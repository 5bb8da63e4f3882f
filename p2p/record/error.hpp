// Errors of signed envelopes and peer records.
#pragma once

#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::record {

enum class RecordErrc
{
    Malformed = 1,     // bytes that are not an envelope or record, or one over a size bound
    BadKey,            // the envelope's public key does not decode
    BadSignature,      // the signature does not verify for the domain and payload
    WrongPayloadType,  // the envelope carries another kind of record
    PeerMismatch,      // the record names a peer other than the envelope's signer
    TooManyAddrs,      // more addresses than MaxRecordAddrs
};
const std::error_category& RecordCategory();
inline std::error_code make_error_code(RecordErrc e) { return {static_cast<int>(e), RecordCategory()}; }

}  // namespace p2p::record

template <>
struct std::is_error_code_enum<p2p::record::RecordErrc> : std::true_type
{};
