// Test support: socket-pair pipes and the failing stream.
#include "tests/support/pipe.hpp"

#include <boost/asio/local/connect_pair.hpp>

namespace testing_support {

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(p2p::Executor executor)
{
    LocalSocket a(executor), b(executor);
    boost::asio::local::connect_pair(a, b);
    return {std::make_shared<PipeEnd>(std::move(a)), std::make_shared<PipeEnd>(std::move(b))};
}

bool FailingStream::failNow()
{
    if (count_++ < failAt_) return false;
    inner_->Reset();
    return true;
}

p2p::Task<p2p::Result<std::size_t>> FailingStream::ReadSome(std::span<std::uint8_t> buf)
{
    if (failNow()) co_return error_;
    co_return co_await inner_->ReadSome(buf);
}

p2p::Task<p2p::Result<void>> FailingStream::Write(std::span<const std::uint8_t> data)
{
    if (failNow()) co_return error_;
    co_return co_await inner_->Write(data);
}

p2p::Task<p2p::Result<void>> FailingStream::CloseWrite()
{
    if (failNow()) co_return error_;
    co_return co_await inner_->CloseWrite();
}

}  // namespace testing_support
