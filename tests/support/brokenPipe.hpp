// Test support: an exchange over a connection that breaks at each of its steps in turn.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/base/byteStream.hpp"
#include "p2p/base/result.hpp"
#include "tests/support/pipe.hpp"

namespace testing_support {

// Runs exchange(io, first, second) over a fresh pipe whose two ends reset at their failAt-th
// operation, for failAt = 0, 1, ... until an exchange completes. `exchange` returns the error
// it ended with, or nothing once it completed; a broken exchange must end with the reset or
// an early end, never hang or report something else.
template <typename Exchange>
void BreakAtEveryStep(Exchange exchange)
{
    const p2p::Error broken(make_error_code(p2p::StreamErrc::Reset));
    for (std::size_t failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        boost::asio::io_context io;
        auto pipe = MakePipe(io.get_executor());
        auto first = std::make_shared<FailingStream>(pipe.first, failAt, broken);
        auto second = std::make_shared<FailingStream>(pipe.second, failAt, broken);
        std::optional<p2p::Error> error = exchange(io, first, second);
        if (!error) return;
        EXPECT_TRUE(*error == make_error_code(p2p::StreamErrc::Reset) ||
                    *error == make_error_code(p2p::StreamErrc::Eof))
            << error->Message();
        ASSERT_LT(failAt, 100u);
    }
}

}  // namespace testing_support
