// Connect: hands the dial to the network thread and waits for its result.
#include "core/node/connect.hpp"

#include <atomic>
#include <cassert>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace node {

namespace {

p2p::Error closedError()
{
    return p2p::MakeError(p2p::Errc::Closed, "host closed");
}

[[maybe_unused]] bool onNetworkThread(const Handle& node)  // only asserted
{
    const auto executor = node->Executor();
    const auto* io = executor.target<boost::asio::io_context::executor_type>();
    return io != nullptr && io->running_in_this_thread();
}

// The one result of a dial handed to the network thread. If everything holding it is dropped
// unset (the host closed before the dial ran), the waiter gets a closed-host error.
class Completion
{
public:
    ~Completion() { Set(closedError()); }

    void Set(p2p::Result<void> result)
    {
        if (!set_.exchange(true)) promise_.set_value(std::move(result));
    }
    std::future<p2p::Result<void>> Future() { return promise_.get_future(); }

private:
    std::atomic<bool> set_{false};
    std::promise<p2p::Result<void>> promise_;
};

p2p::Task<void> dial(std::shared_ptr<Completion> done, Handle node, std::string address,
                     dnn::LogInfoFunc logInfoHandler, dnn::LogErrorFunc logErrorHandler,
                     dnn::AddPeerToListFunc addPeerToListHandler,
                     dnn::RemovePeerFromListFunc removePeerFromListHandler)
{
    done->Set(co_await dnn::Connect(std::move(node), std::move(address), std::move(logInfoHandler),
                                    std::move(logErrorHandler), std::move(addPeerToListHandler),
                                    std::move(removePeerFromListHandler)));
}

}  // namespace

p2p::Result<void> Connect(const Handle& node, std::string address, dnn::LogInfoFunc logInfoHandler,
                          dnn::LogErrorFunc logErrorHandler, dnn::AddPeerToListFunc addPeerToListHandler,
                          dnn::RemovePeerFromListFunc removePeerFromListHandler) noexcept
{
    if (!node || node->Closed()) return closedError();
    assert(!onNetworkThread(node) && "node::Connect blocks; on the network thread await dnn::Connect");

    auto done = std::make_shared<Completion>();
    std::future<p2p::Result<void>> result = done->Future();
    // The dial joins the host's task group, so closing the host cancels it and ends the wait.
    boost::asio::post(node->Executor(), [host = node.get(), done, address = std::move(address),
                                         logInfoHandler = std::move(logInfoHandler),
                                         logErrorHandler = std::move(logErrorHandler),
                                         addPeerToListHandler = std::move(addPeerToListHandler),
                                         removePeerFromListHandler = std::move(removePeerFromListHandler)]() mutable {
        // Runs on the network thread, so the host is alive; the caller holds a handle meanwhile.
        auto spawned = host->Spawn(dial(done, host->shared_from_this(), std::move(address), std::move(logInfoHandler),
                                        std::move(logErrorHandler), std::move(addPeerToListHandler),
                                        std::move(removePeerFromListHandler)));
        if (!spawned) done->Set(closedError());
    });
    done.reset();

    using namespace std::chrono_literals;
    while (result.wait_for(100ms) != std::future_status::ready) {
        if (node->Closed()) {
            if (result.wait_for(ClosingGrace) != std::future_status::ready) return closedError();
            break;
        }
    }
    return result.get();
}

}  // namespace node
