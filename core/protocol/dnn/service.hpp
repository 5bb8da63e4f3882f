// The DNN service: runs the node-list exchange on every "/dnn/1.0.0" stream of a host, and
// Connect, which dials a connection string and starts the exchange on a new stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/dnn/lineReader.hpp"
#include "core/protocol/dnn/message.hpp"
#include "core/protocol/dnn/nodeList.hpp"
#include "p2p/base/async.hpp"
#include "p2p/base/format.hpp"
#include "p2p/base/result.hpp"
#include "p2p/host/host.hpp"
#include "p2p/host/stream.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/peerInfo.hpp"

namespace dnn {

// The four ways the service reports to its front end. They are called on the host's network
// thread, from many streams' tasks, and must return promptly: the calling task waits.
//
// A printf-style format (only %d and %s) and its arguments; the callee formats.
using LogInfoFunc = std::function<void(std::string_view info, p2p::FormatArgs args)>;
// An error whose text is what the user reads.
using LogErrorFunc = std::function<void(const p2p::Error& err)>;
// The remote peer of a new stream, with the stream's remote address as its one address.
using AddPeerToListFunc = std::function<void(p2p::PeerInfo info)>;
// The remote peer of a stream whose reading failed.
using RemovePeerFromListFunc = std::function<void(p2p::PeerId id)>;

// The four together: a front end hands them over once, and every stream and dial of a service
// reports through the same record.
struct Callbacks
{
    LogInfoFunc LogInfo;
    LogErrorFunc LogError;
    AddPeerToListFunc AddPeerToList;
    RemovePeerFromListFunc RemovePeerFromList;
};

// New peers that one received node list may make us dial; the rest of the list is not acted
// on. A real list names the sender's peers, a few dozen at most that we do not know yet; a
// forged one of thousands must not turn us into a dialler of thousands. Later lists, from this
// peer or others, name the rest of a real mesh.
inline constexpr std::size_t MaxDialsPerNodeList = 64;

// The one line we send must be taken by the peer within this. A peer that never reads would
// otherwise keep our copy of the line, up to a few MiB, for as long as its connection lasts; a
// reading peer takes a real list in well under a second.
inline constexpr std::chrono::seconds WriteTimeout{30};

// Bytes buffered on the writing side before they go to the stream.
inline constexpr std::size_t WriteBufferSize = 4096;

// The writing half of a stream's buffered pair: bytes gather in a WriteBufferSize buffer and go
// out whenever it fills, and on Flush.
class BufferedWriter
{
public:
    // Network thread; the stream must outlive the call. Cancelling midway leaves the stream's
    // position unknown.
    [[nodiscard]] p2p::Task<p2p::Result<void>> Write(p2p::ByteStream& stream, std::string_view data);
    [[nodiscard]] p2p::Task<p2p::Result<void>> Flush(p2p::ByteStream& stream);

private:
    std::vector<std::uint8_t> buffer_;
};

// One stream's buffered reader and writer. The reader task uses only Reader, the writer task
// only Writer, so the two never touch the same half.
struct ReadWriter
{
    LineReader Reader;
    BufferedWriter Writer;
};

// A service bound to a host and its callbacks; it has no other state. The host handle is held
// weakly: the service neither owns nor closes the host, and the host's handler table holding the
// service must not keep the host alive. Once the host is gone, dials and lookups find no host.
struct DnnService : std::enable_shared_from_this<DnnService>
{
    std::weak_ptr<p2p::Host> Host;
    Callbacks Handlers;

    // Starts the exchange on buff, a negotiated DNN stream, and returns at once: the set-up task
    // (report the peer, start the reader, build the node list, start the writer) runs in the
    // host's task group. Network thread. A host that is closing refuses the task, and the stream
    // is then left to the close.
    void StreamHandler(p2p::StreamPtr buff) const;

    // Dials a connection string ".../p2p/<id>", opens a DNN stream to that peer and starts the
    // exchange on it with this service, so the stream reports through the same callbacks.
    // Returns the first error: the multiaddress parser's, "invalid p2p multiaddr", "host closed"
    // once the host is gone, or the host's connect or stream error ("dial to self attempted",
    // "failed to dial ...", "protocols not supported: [/dnn/1.0.0]", ...). Reports nothing
    // itself. Network thread; the caller keeps the service alive until it returns; no time limit
    // beyond the host's own dial limits; cancelling it midway is safe.
    [[nodiscard]] p2p::Task<p2p::Result<void>> Connect(std::string address) const;

    // The per-stream steps; public so tests can drive them over an in-memory stream.
    //
    // The node list for buff's peer: every peer of the store but this node and that peer, each
    // with the last of its addresses; peers without an address are left out, and so are peers
    // we have never been connected to (an address only some list gave us is not ours to pass
    // on). Encoded text; the empty text (after Handlers.LogError) on an encoder error, which ours
    // never gives.
    [[nodiscard]] std::string prepareNodeList(const p2p::Stream& buff) const;
    // Dials, one after another, the listed peers that are neither this node nor buff's peer and
    // for which the store holds no address: at most MaxDialsPerNodeList of them, each holding
    // one of the host's ReportedDials slots while it runs. Failures are dropped. Network
    // thread; runs until the last dial has returned.
    [[nodiscard]] p2p::Task<void> receiveNodeList(const p2p::Stream& buff, NodeList list) const;
    // The reader: logs every line, acts on node lists, reports unknown types and reads on. A
    // failed read or an over-long line ends it with Handlers.RemovePeerFromList, then
    // Handlers.LogError (an over-long line also resets the stream to free what it holds). After a
    // decode error (Handlers.LogError only) the peer stays listed and the stream stays open: what
    // arrives is discarded unread until the connection ends. Network thread; cancelling it
    // midway is safe.
    [[nodiscard]] p2p::Task<void> readData(std::shared_ptr<ReadWriter> rw, p2p::StreamPtr buff) const;
    // The writer: one line, flushed; write errors are ignored and the sent line is logged
    // either way. A line the peer has not taken within WriteTimeout is given up: the stream is
    // reset and its buffers freed. Network thread; cancelling it midway is safe.
    [[nodiscard]] p2p::Task<void> writeData(std::shared_ptr<ReadWriter> rw, Message message, p2p::StreamPtr buff) const;

private:
    [[nodiscard]] p2p::Task<void> setUp(p2p::StreamPtr buff) const;
};

using DnnServicePtr = std::shared_ptr<DnnService>;

// A service holding h and the callbacks. Starts and registers nothing.
[[nodiscard]] DnnServicePtr NewDnnService(const std::shared_ptr<p2p::Host>& h, Callbacks handlers);

}  // namespace dnn
