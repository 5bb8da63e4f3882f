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

p2p::Error closedError() { return p2p::MakeError(p2p::Errc::Closed, "host closed"); }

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

// The service is the dial's only holder until the stream's tasks take it over.
p2p::Task<void> dial(std::shared_ptr<Completion> done, dnn::DnnServicePtr service, std::string address)
{
    done->Set(co_await service->Connect(std::move(address)));
}

}  // namespace

p2p::Result<void> Connect(const Handle& node, std::string address, dnn::LogInfoFunc logInfoHandler,
                          dnn::LogErrorFunc logErrorHandler, dnn::AddPeerToListFunc addPeerToListHandler,
                          dnn::RemovePeerFromListFunc removePeerFromListHandler) noexcept
{
    if (!node || node->Closed()) return closedError();
    assert(!onNetworkThread(node) && "node::Connect blocks; on the network thread await DnnService::Connect");

    auto done = std::make_shared<Completion>();
    std::future<p2p::Result<void>> result = done->Future();
    // The dial joins the host's task group, so closing the host cancels it and ends the wait.
    dnn::Callbacks handlers{std::move(logInfoHandler), std::move(logErrorHandler), std::move(addPeerToListHandler),
                            std::move(removePeerFromListHandler)};
    boost::asio::post(node->Executor(), [host = node.get(), done, address = std::move(address),
                                         handlers = std::move(handlers)]() mutable {
        // Runs on the network thread, so the host is alive; the caller holds a handle meanwhile.
        dnn::DnnServicePtr service = dnn::NewDnnService(host->shared_from_this(), std::move(handlers));
        auto spawned = host->Spawn(dial(done, std::move(service), std::move(address)));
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
