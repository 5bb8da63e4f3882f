// Listen: host creation and DNN registration.
#include "core/node/listen.hpp"

#include <utility>

#include "p2p/multiaddr/multiaddr.hpp"

namespace node {

p2p::Result<Handle> Listen(dnn::LogInfoFunc logInfoHandler, dnn::LogErrorFunc logErrorHandler,
                           dnn::AddPeerToListFunc addToListHandler,
                           dnn::RemovePeerFromListFunc removePeerFromListHandler) noexcept
{
    p2p::Result<p2p::Multiaddr> listenAddr = p2p::Multiaddr::Parse(ListenAddress);
    if (!listenAddr) return listenAddr.error();
    p2p::HostOptions options;
    options.listenAddrs.push_back(std::move(*listenAddr));
    options.notice = [logInfoHandler](const std::string& text) { logInfoHandler("%s", {text}); };
    p2p::Result<Handle> host = p2p::Host::Create(std::move(options));
    if (!host) return host.error();

    dnn::DnnServicePtr service =
        dnn::NewDnnService(*host, {std::move(logInfoHandler), std::move(logErrorHandler), std::move(addToListHandler),
                                   std::move(removePeerFromListHandler)});
    // The host's handler table is the only holder of this service; the service holds the host
    // weakly, so the two do not keep each other alive.
    (*host)->SetStreamHandler(std::string(dnn::ProtocolID), [service](p2p::StreamPtr stream) -> p2p::Task<void> {
        service->StreamHandler(std::move(stream));
        co_return;
    });
    return host;
}

}  // namespace node
