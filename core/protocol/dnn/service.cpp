// The DNN service: set-up, reader and writer tasks per stream, node lists out and in, Connect.
#include "core/protocol/dnn/service.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "core/protocol/dnn/errors.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/network/error.hpp"

namespace dnn {

namespace {

// A line as it goes to the log: its text with control characters escaped, so a peer can neither
// forge further log lines nor drive the terminal, and its own line feed kept as the log has
// always shown it.
std::string loggedLine(std::string_view line)
{
    const bool terminated = !line.empty() && line.back() == '\n';
    if (terminated) line.remove_suffix(1);
    std::string out = p2p::EscapeControls(line);
    if (terminated) out += '\n';
    return out;
}

p2p::Error hostGone() { return p2p::MakeError(p2p::Errc::Closed, "host closed"); }

// The tasks hold the service by shared pointer: a service made for a dial lives exactly as long
// as the tasks of the streams it started.
p2p::Task<void> readTask(std::shared_ptr<const DnnService> service, std::shared_ptr<ReadWriter> rw, p2p::StreamPtr buff)
{
    // While the reader runs the stream is open and the peer is part of our mesh: the connection
    // manager closes such peers last.
    p2p::network::KeepMarks::Mark kept;
    if (auto host = service->Host.lock()) kept = host->KeepPeer(buff->RemotePeer());
    co_await service->readData(std::move(rw), std::move(buff));
}

p2p::Task<void> writeTask(std::shared_ptr<const DnnService> service, std::shared_ptr<ReadWriter> rw, Message message,
                          p2p::StreamPtr buff)
{
    co_await service->writeData(std::move(rw), std::move(message), std::move(buff));
}

}  // namespace

p2p::Task<p2p::Result<void>> BufferedWriter::Write(p2p::ByteStream& stream, std::string_view data)
{
    buffer_.reserve(WriteBufferSize);
    while (!data.empty()) {
        const std::size_t room = WriteBufferSize - buffer_.size();
        const std::size_t take = std::min(room, data.size());
        buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data.remove_prefix(take);
        if (buffer_.size() == WriteBufferSize) {
            auto flushed = co_await Flush(stream);
            if (!flushed) co_return flushed;
        }
    }
    co_return p2p::Result<void>{};
}

p2p::Task<p2p::Result<void>> BufferedWriter::Flush(p2p::ByteStream& stream)
{
    if (buffer_.empty()) co_return p2p::Result<void>{};
    auto written = co_await stream.Write(buffer_);
    // A failed write leaves the stream unusable; the bytes are dropped either way.
    buffer_.clear();
    co_return written;
}

DnnServicePtr NewDnnService(const std::shared_ptr<p2p::Host>& h, Callbacks handlers)
{
    auto service = std::make_shared<DnnService>();
    service->Host = h;
    service->Handlers = std::move(handlers);
    return service;
}

void DnnService::StreamHandler(p2p::StreamPtr buff) const
{
    auto host = Host.lock();
    if (!host) return;
    auto setUpTask = [](std::shared_ptr<const DnnService> service, p2p::StreamPtr s) -> p2p::Task<void> {
        co_await service->setUp(std::move(s));
    };
    // A closing host refuses the task; its close resets the stream.
    (void)host->Spawn(setUpTask(shared_from_this(), std::move(buff)));
}

p2p::Task<void> DnnService::setUp(p2p::StreamPtr buff) const
{
    Handlers.AddPeerToList(p2p::PeerInfo{buff->RemotePeer(), {buff->RemoteAddr()}});

    auto rw = std::make_shared<ReadWriter>();
    auto self = shared_from_this();
    {
        auto host = Host.lock();
        if (!host || !host->Spawn(readTask(self, rw, buff))) co_return;
    }
    // Built after the reader started: peers that a list arriving meanwhile made us dial may
    // already be in it.
    Message message{std::string(NodeListType), prepareNodeList(*buff)};
    auto host = Host.lock();
    if (!host) co_return;
    (void)host->Spawn(writeTask(self, std::move(rw), std::move(message), std::move(buff)));
}

std::string DnnService::prepareNodeList(const p2p::Stream& buff) const
{
    NodeList list;
    if (auto host = Host.lock()) {
        const p2p::PeerId& remote = buff.RemotePeer();
        const p2p::PeerId& self = host->ID();
        p2p::PeerStore& store = host->Peerstore();
        for (const p2p::PeerId& id : store.Peers()) {
            if (id == remote || id == self) continue;
            if (!store.Met(id)) continue;
            std::vector<p2p::Multiaddr> addrs = store.Addrs(id);
            // Known by key only, or every address expired: nothing to offer a dialler.
            if (addrs.empty()) continue;
            list.Nodes.push_back(Node{addrs.back().String(), id});
        }
    }
    // Our encoder cannot fail (every field is text or a peer ID), so there is no error to log.
    return EncodeNodeList(list);
}

p2p::Task<void> DnnService::receiveNodeList(const p2p::Stream& buff, NodeList list) const
{
    const p2p::PeerId remote = buff.RemotePeer();
    {
        // Only the first MaxDialsPerNodeList new peers are ever dialled: keep just those, so a
        // long list is not held while the dials run (they may wait for slots a long time).
        auto host = Host.lock();
        if (!host) co_return;
        std::vector<Node> candidates;
        for (Node& node : list.Nodes) {
            if (candidates.size() == MaxDialsPerNodeList) break;
            if (node.ID == remote || node.ID == host->ID()) continue;
            if (!host->Peerstore().Addrs(node.ID).empty()) continue;
            candidates.push_back(std::move(node));
        }
        list.Nodes = std::move(candidates);
    }
    for (const Node& node : list.Nodes) {
        auto host = Host.lock();
        if (!host) co_return;
        const p2p::Slots::Permit slot = co_await host->ReportedDials().Acquire();
        if (!slot) co_return;
        // Another stream's dial may have reached the peer while this one waited.
        if (!host->Peerstore().Addrs(node.ID).empty()) continue;
        std::string address = p2p::Sprintf("%s/p2p/%v", node.Address, node.ID);
        // A failed dial is neither logged nor retried.
        (void)co_await Connect(std::move(address));
    }
}

p2p::Task<void> DnnService::readData(std::shared_ptr<ReadWriter> rw, p2p::StreamPtr buff) const
{
    // What the reader holds (its buffer, the line being read) is charged to the stream's peer.
    p2p::network::Reservation memory = buff->Reserve();
    for (;;) {
        p2p::Result<std::string> line = co_await ReadLine(rw->Reader, *buff, PartialLineTimeout, &memory);
        if (!line) {
            // A line that is over-long, late or over the peer's memory share cannot be read
            // past, and the stream would hold the peer's further bytes unread: reset it so its
            // buffers go now, not with the connection.
            if (line.error() == make_error_code(Errc::LineTooLong) || line.error() == p2p::Errc::Timeout ||
                line.error() == make_error_code(p2p::network::NetErrc::ResourceLimit))
                buff->Reset();
            rw->Reader.Release();
            Handlers.RemovePeerFromList(buff->RemotePeer());
            Handlers.LogError(line.error());
            co_return;
        }
        Handlers.LogInfo("Received %d bytes from %s: %s",
                         p2p::FormatArgs{line->size(), buff->RemoteAddr().String(), loggedLine(*line)});
        p2p::Result<Received> received = DecodeLine(*line);
        // The text is done with; what the dials need is in the decoded list.
        std::string().swap(*line);
        (void)memory.Resize(0);
        if (!received) {
            Handlers.LogError(received.error());
            // The peer stays listed and the stream open until its connection ends. Dropping
            // the stream would reset it, so hold it and discard whatever else arrives, without
            // acting on it or reporting anything.
            std::array<std::uint8_t, ReadBufferSize> sink{};
            while (co_await buff->ReadSome(sink)) {}
            co_return;
        }
        if (auto* nodes = std::get_if<NodeList>(&*received))
            co_await receiveNodeList(*buff, std::move(*nodes));
        else
            Handlers.LogError(std::get<UnknownType>(*received).Error());
    }
}

p2p::Task<void> DnnService::writeData(std::shared_ptr<ReadWriter> rw, Message message, p2p::StreamPtr buff) const
{
    // Declared first so it is released after the line is freed.
    p2p::network::Reservation memory = buff->Reserve();
    std::string line = EncodeMessageLine(message);
    // Only the line is needed from here on: one copy while the peer takes it, not two.
    message = Message{};
    // The line and the write buffer are ours to hold until the peer takes them, charged to its
    // share: a peer that opens many streams and reads none cannot make us keep copies beyond it.
    if (auto charged = memory.Resize(line.size() + WriteBufferSize); !charged) {
        std::string().swap(line);
        buff->Reset();
        Handlers.LogError(charged.error());
        co_return;
    }
    auto send = [](std::shared_ptr<ReadWriter> rw, p2p::StreamPtr buff,
                   const std::string& line) -> p2p::Task<p2p::Result<void>> {
        auto written = co_await rw->Writer.Write(*buff, line);
        if (!written) co_return written;
        co_return co_await rw->Writer.Flush(*buff);
    };
    // Write errors are not reported: the reader reports the broken stream.
    auto sent = co_await p2p::WithTimeout(send(rw, buff, line), WriteTimeout, "writing the node list");
    if (!sent && sent.error() == p2p::Errc::Timeout) buff->Reset();
    Handlers.LogInfo("Sended %d bytes to %s: %s",
                     p2p::FormatArgs{line.size(), buff->RemoteAddr().String(), loggedLine(line)});
}

p2p::Task<p2p::Result<void>> DnnService::Connect(std::string address) const
{
    // The service holds the host weakly; the dial needs it to the end.
    std::shared_ptr<p2p::Host> node = Host.lock();
    if (!node) co_return hostGone();
    p2p::Result<p2p::Multiaddr> addr = p2p::Multiaddr::Parse(address);
    if (!addr) co_return addr.error();
    p2p::Result<p2p::PeerInfo> info = p2p::PeerInfoFromP2pAddr(*addr);
    if (!info) co_return info.error();
    const p2p::PeerId peer = info->ID;

    p2p::Result<void> connected = co_await node->Connect(std::move(*info));
    if (!connected) co_return connected.error();

    std::vector<std::string> protocols{std::string(ProtocolID)};
    p2p::Result<p2p::StreamPtr> stream = co_await node->NewStream(peer, std::move(protocols));
    if (!stream) co_return stream.error();
    StreamHandler(std::move(*stream));
    co_return p2p::Result<void>{};
}

}  // namespace dnn
