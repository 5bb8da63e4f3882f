// OnExit: runs a function when the scope ends, however it ends (a coroutine's cancellation unwinds
// through it too), so clean-up written once cannot be skipped by an early co_return.
#pragma once

#include <utility>

namespace p2p {

template <typename F>
class OnExit
{
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
};

}  // namespace p2p
