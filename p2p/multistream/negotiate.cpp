// Negotiation coroutines and the streams they hand back.
#include "p2p/multistream/negotiate.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "p2p/base/format.hpp"
#include "p2p/base/readyNow.hpp"
#include "p2p/multistream/message.hpp"

namespace p2p::multistream {
namespace {

// Agrees on a protocol over a byte stream, as dialer or listener, and hands back a stream that
// keeps the bytes read past the negotiation. Reader pulls whole messages off the stream,
// expectHeader and readAnswer interpret them, and wrap puts Reader's surplus in front of the
// stream through PrefixedStream. SelectOneOf and Handle finish the exchange before returning and
// reset the stream when it fails, while SelectLazy returns a LazyStream that runs the exchange
// inside its first write and read. One Reader must serve a whole negotiation, since it may already
// hold the next message.
constexpr std::size_t readChunk = 2048;

// Reads messages off a stream, keeping what arrives behind them. The buffer never holds more
// than one chunk beyond an incomplete message, so it stays bounded by MaxMessageLength + chunk.
class Reader
{
public:
    explicit Reader(ByteStream& stream) : stream_(stream) {}

    // Decodes from the buffer before reading, so messages that arrived together need one read.
    // With the header (20 bytes framed) and "na" (4 bytes) in one chunk, the first call moves
    // offset_ to 20 and the second to 24 without touching the stream.
    Task<Result<std::string>> Next()
    {
        for (;;) {
            auto decoded = DecodeMessage(std::span<const std::uint8_t>(buffer_).subspan(offset_));
            if (!decoded) co_return decoded.error();
            if (decoded->has_value()) {
                offset_ += (*decoded)->length;
                co_return std::move((*decoded)->text);
            }
            // Compact before reading on; what is kept is under MaxMessageLength + 2 bytes.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
            offset_ = 0;
            const std::size_t old = buffer_.size();
            buffer_.resize(old + readChunk);
            auto n = co_await stream_.ReadSome(std::span(buffer_).subspan(old));
            // Cut back to the bytes received, none on failure, so the unused part of the chunk is
            // neither decoded nor handed on by Leftover.
            buffer_.resize(old + (n ? *n : 0));
            if (!n) co_return n.error();
        }
    }

    // Bytes received behind the last message read.
    std::vector<std::uint8_t> Leftover()
    {
        return {buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), buffer_.end()};
    }

private:
    ByteStream& stream_;
    std::vector<std::uint8_t> buffer_;
    std::size_t offset_ = 0;
};

// A stream that first hands out bytes read ahead during negotiation.
class PrefixedStream : public ByteStream
{
public:
    PrefixedStream(ByteStreamPtr inner, std::vector<std::uint8_t> prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix))
    {}

    // Serves the prefix alone before touching inner_: with 5 bytes held and a buffer of 3, two
    // calls return 3 and 2, and the third reads inner_. One call does not mix the two, so held
    // bytes need not wait for the network.
    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override
    {
        if (offset_ < prefix_.size()) {
            const std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
            std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
            offset_ += n;
            if (offset_ == prefix_.size()) {
                prefix_ = {};
                offset_ = 0;
            }
            co_return n;
        }
        co_return co_await inner_->ReadSome(buf);
    }
    Task<Result<void>> Write(std::span<const std::uint8_t> data) override { return inner_->Write(data); }
    Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
    void Reset() override { inner_->Reset(); }
    // Held bytes count as readable even when inner_ is silent; otherwise a caller that waits first
    // could stall on data already here.
    bool ReadableNow() const override { return offset_ < prefix_.size() || inner_->ReadableNow(); }
    Task<Result<void>> WaitReadable() override
    {
        if (offset_ < prefix_.size()) return ReadyNow();
        return inner_->WaitReadable();
    }

private:
    ByteStreamPtr inner_;
    std::vector<std::uint8_t> prefix_;
    std::size_t offset_ = 0;
};

ByteStreamPtr wrap(ByteStreamPtr stream, std::vector<std::uint8_t> leftover)
{
    if (leftover.empty()) return stream;
    return std::make_shared<PrefixedStream>(std::move(stream), std::move(leftover));
}

Error notSupported(const std::vector<std::string>& protocols)
{
    std::string list = "[";
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        if (i > 0) list += ' ';
        list += protocols[i];
    }
    list += ']';
    return Error(make_error_code(Errc::NotSupported), Sprintf("protocols not supported: %s", list));
}

// An ID of 1023 bytes passes and one of 1024 does not, because the newline takes one of the
// MaxMessageLength bytes. AppendMessage only asserts the size and newline rules, so callers check
// here first.
bool sendable(const std::string& protocol)
{
    return !protocol.empty() && protocol.size() < MaxMessageLength && protocol.find('\n') == std::string::npos;
}

Task<Result<void>> expectHeader(Reader& reader)
{
    auto header = co_await reader.Next();
    if (!header) co_return header.error();
    if (*header != ProtocolId) co_return Error(make_error_code(Errc::BadHeader));
    co_return Result<void>{};
}

// Reads the listener's header and its answer to `protocol`: true if accepted, false on "na".
Task<Result<bool>> readAnswer(Reader& reader, const std::string& protocol, bool headerPending)
{
    // The listener sends its header once, so only the first answer has one in front.
    if (headerPending) {
        auto header = co_await expectHeader(reader);
        if (!header) co_return header.error();
    }
    auto answer = co_await reader.Next();
    if (!answer) co_return answer.error();
    if (*answer == protocol) co_return true;
    if (*answer == NotAvailable) co_return false;
    co_return Error(make_error_code(Errc::UnexpectedMessage));
}

// The lazy dialer's stream: negotiation travels with the first write and is checked by the first
// read. Reads and writes may run at the same time (one of each), so whichever needs the proposal
// sent first sends it and the other waits for that write.
class LazyStream : public ByteStream, public std::enable_shared_from_this<LazyStream>
{
public:
    LazyStream(ByteStreamPtr inner, std::string protocol, const Executor& executor)
        : inner_(std::move(inner)), protocol_(std::move(protocol)), sent_(executor)
    {}

    Task<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override
    {
        // Keeps this stream alive while the read is suspended, even if the caller drops its
        // pointer.
        auto self = shared_from_this();
        if (!answered_) {
            // The answer can only follow the proposal, so a caller that reads before writing sends
            // it here without data.
            auto sent = co_await ensureSent({});
            if (!sent) co_return sent.error();
            Reader reader(*inner_);
            auto accepted = co_await readAnswer(reader, protocol_, true);
            if (!accepted) co_return accepted.error();
            if (!*accepted) {
                inner_->Reset();
                co_return notSupported({protocol_});
            }
            answered_ = true;
            // Later reads get the bytes behind the answer first. A new wrapper holds the old
            // stream, so a write still suspended in it keeps a live object.
            inner_ = wrap(inner_, reader.Leftover());
        }
        co_return co_await inner_->ReadSome(buf);
    }

    Task<Result<void>> Write(std::span<const std::uint8_t> data) override
    {
        auto self = shared_from_this();
        // Also taken while another call is sending: ensureSent then waits and writes data after
        // the proposal, which keeps the order on the wire.
        if (state_ != SendState::Sent) co_return co_await ensureSent(data);
        co_return co_await inner_->Write(data);
    }

    Task<Result<void>> CloseWrite() override
    {
        auto self = shared_from_this();
        auto sent = co_await ensureSent({});
        if (!sent) co_return sent;
        co_return co_await inner_->CloseWrite();
    }

    void Reset() override { inner_->Reset(); }
    // Until the answer is in, the next read is the negotiation's: it should go ahead.
    bool ReadableNow() const override { return !answered_ || inner_->ReadableNow(); }
    Task<Result<void>> WaitReadable() override
    {
        auto self = shared_from_this();
        if (!answered_) co_return Result<void>{};
        co_return co_await inner_->WaitReadable();
    }

private:
    enum class SendState
    {
        NotSent,
        Sending,
        Sent
    };

    // Sends header + proposal (+ data) once; a concurrent caller waits for that write.
    Task<Result<void>> ensureSent(std::span<const std::uint8_t> data)
    {
        while (state_ == SendState::Sending) {
            if (!co_await sent_.Wait()) co_return Error(make_error_code(StreamErrc::Closed));
        }
        if (state_ == SendState::Sent) {
            // An empty call only needs the outcome of the first write; this is how a waiting
            // reader learns that the proposal did not go out.
            if (data.empty()) co_return sendResult_;
            co_return co_await inner_->Write(data);
        }
        // Set before the co_await below, so a read or write that starts during it waits instead of
        // sending a second proposal.
        state_ = SendState::Sending;
        std::vector<std::uint8_t> out;
        AppendMessage(out, ProtocolId);
        AppendMessage(out, protocol_);
        out.insert(out.end(), data.begin(), data.end());
        sendResult_ = co_await inner_->Write(out);
        state_ = SendState::Sent;
        sent_.Notify();
        co_return sendResult_;
    }

    ByteStreamPtr inner_;
    std::string protocol_;
    Notifier sent_;
    SendState state_ = SendState::NotSent;
    Result<void> sendResult_;
    bool answered_ = false;
};

Task<Result<Negotiated>> handle(ByteStreamPtr stream, std::vector<std::string> supported)
{
    std::vector<std::uint8_t> out;
    AppendMessage(out, ProtocolId);
    // The header goes out before the dialer's is read, and the dialer does likewise, so neither
    // side waits for the other's.
    auto wrote = co_await stream->Write(out);
    if (!wrote) co_return wrote.error();
    Reader reader(*stream);
    auto header = co_await expectHeader(reader);
    if (!header) co_return header.error();
    for (;;) {
        auto proposal = co_await reader.Next();
        if (!proposal) co_return proposal.error();
        const bool accept = std::find(supported.begin(), supported.end(), *proposal) != supported.end();
        out.clear();
        AppendMessage(out, accept ? std::string_view(*proposal) : NotAvailable);
        wrote = co_await stream->Write(out);
        if (!wrote) co_return wrote.error();
        // A lazy dialer's data may have arrived with the proposal; wrap passes it on as the first
        // bytes to read.
        if (accept) co_return Negotiated{std::move(*proposal), wrap(stream, reader.Leftover())};
    }
}

}  // namespace

namespace {
Task<Result<Negotiated>> selectOneOf(ByteStreamPtr stream, std::vector<std::string> protocols)
{
    Reader reader(*stream);
    std::vector<std::uint8_t> out;
    AppendMessage(out, ProtocolId);
    bool headerPending = true;
    for (const std::string& protocol : protocols) {
        // On the first pass out still holds the header, so both share a write; later passes send a
        // proposal alone. For [a b] with a refused, the writes are header plus a, then b.
        AppendMessage(out, protocol);
        auto wrote = co_await stream->Write(out);
        if (!wrote) co_return wrote.error();
        out.clear();
        auto accepted = co_await readAnswer(reader, protocol, headerPending);
        if (!accepted) co_return accepted.error();
        headerPending = false;
        if (*accepted) co_return Negotiated{protocol, wrap(stream, reader.Leftover())};
    }
    co_return notSupported(protocols);
}
}  // namespace

Task<Result<Negotiated>> SelectOneOf(ByteStreamPtr stream, std::vector<std::string> protocols)
{
    if (protocols.empty() || !std::all_of(protocols.begin(), protocols.end(), sendable))
        co_return MakeError(p2p::Errc::InvalidArgument, "invalid protocol list");
    auto result = co_await selectOneOf(stream, std::move(protocols));
    if (!result) stream->Reset();
    co_return result;
}

ByteStreamPtr SelectLazy(ByteStreamPtr stream, std::string protocol, const Executor& executor)
{
    assert(sendable(protocol));
    return std::make_shared<LazyStream>(std::move(stream), std::move(protocol), executor);
}

Task<Result<Negotiated>> Handle(ByteStreamPtr stream, std::vector<std::string> supported, Clock::duration limit)
{
    // The limit covers the whole exchange rather than each message, so a peer that keeps making
    // proposals we refuse cannot extend it.
    auto result = co_await WithTimeout(handle(stream, std::move(supported)), limit, "protocol negotiation");
    if (!result) stream->Reset();
    co_return result;
}

}  // namespace p2p::multistream
