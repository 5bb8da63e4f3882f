// Host: creation, handlers, connect, streams, addresses, closing.
#include "p2p/host/host.hpp"

namespace p2p {

namespace host {
class Impl
{
};
}  // namespace host

Result<std::shared_ptr<Host>> Host::Create(HostOptions)
{
    return MakeError(Errc::Internal, "host not implemented");
}

Host::Host(Private, std::unique_ptr<host::Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() = default;

const PeerId& Host::ID() const
{
    static const PeerId none;
    return none;
}
std::vector<Multiaddr> Host::Addrs() const { return {}; }
PeerStore& Host::Peerstore() { std::abort(); }
asio::any_io_executor Host::GetExecutor() const { return {}; }
bool Host::Closed() const { return true; }
void Host::SetStreamHandler(std::string, StreamHandlerFunc) {}
void Host::RemoveStreamHandler(const std::string&) {}
Task<Result<void>> Host::Connect(PeerInfo) { co_return MakeError(Errc::Closed, "host not implemented"); }
Task<Result<StreamPtr>> Host::NewStream(PeerId, std::vector<std::string>)
{
    co_return MakeError(Errc::Closed, "host not implemented");
}
Result<void> Host::Close() { return {}; }
TaskGroup& Host::taskGroup() { std::abort(); }

}  // namespace p2p
