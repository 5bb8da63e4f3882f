// A readiness wait that is already over, for streams that find data buffered before waiting.
#pragma once

#include "p2p/base/async.hpp"
#include "p2p/base/result.hpp"

namespace p2p {

inline Task<Result<void>> ReadyNow() { co_return Result<void>{}; }

}  // namespace p2p
