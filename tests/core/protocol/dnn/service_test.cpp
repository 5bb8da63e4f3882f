// The DNN service's reader and writer over an in-memory stream: log lines, the three outcomes of
// a line, read failures, the line bound, and the one flushed line of the writer.
#include "core/protocol/dnn/service.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/pipe.hpp"

namespace dnn {
namespace {

using testing_support::MakePipe;
using testing_support::RunTask;

constexpr std::string_view RemoteId = "12D3KooWHq5eR7bmYc2XwN9tLpVd4sGfKj8ZrA3uE6yTnBxQmCvS";
constexpr std::string_view RemoteAddrText = "/ip4/192.168.1.20/tcp/40123";
constexpr std::string_view EmptyListLine = "{\"type\":\"nodelist\",\"data\":\"{\\\"nodes\\\":[]}\"}\n";

// A negotiated stream as the host hands it out, over one end of a pipe.
class PipeStream : public p2p::Stream
{
public:
    explicit PipeStream(p2p::ByteStreamPtr inner)
        : inner_(std::move(inner)), peer_(*p2p::PeerId::Parse(RemoteId)), addr_(*p2p::Multiaddr::Parse(RemoteAddrText))
    {}
    p2p::Task<p2p::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override { return inner_->ReadSome(buf); }
    p2p::Task<p2p::Result<void>> Write(std::span<const std::uint8_t> data) override
    {
        ++writes;
        return inner_->Write(data);
    }
    p2p::Task<p2p::Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
    void Reset() override
    {
        ++resets;
        inner_->Reset();
    }
    const p2p::PeerId& RemotePeer() const override { return peer_; }
    const p2p::Multiaddr& RemoteAddr() const override { return addr_; }
    const std::string& Protocol() const override { return protocol_; }

    int writes = 0;
    int resets = 0;

private:
    p2p::ByteStreamPtr inner_;
    p2p::PeerId peer_;
    p2p::Multiaddr addr_;
    std::string protocol_{ProtocolID};
};

// A service without a host (so no node of a received list is dialled) that records every
// callback as one text, in call order.
struct Recorder
{
    std::vector<std::string> events;
    DnnServicePtr service = NewDnnService(
        nullptr,
        {[this](std::string_view info, p2p::FormatArgs args) { events.push_back("info " + p2p::Format(info, args)); },
         [this](const p2p::Error& err) { events.push_back("error " + err.Message()); },
         [this](p2p::PeerInfo info) { events.push_back("add " + info.ID.String()); },
         [this](p2p::PeerId id) { events.push_back("remove " + id.String()); }});
};

std::string received(std::string_view line)
{
    return p2p::Sprintf("info Received %d bytes from %s: %s", line.size(), RemoteAddrText, line);
}

// Writes input into the far end and half-closes it, and runs the reader on the near end until it
// ends. With breakAt, the near end's reads fail with "stream reset" from that read on, as when
// the connection is torn down.
struct ReadRun
{
    std::vector<std::string> events;
    int resets = 0;
};
ReadRun runReader(const std::string& input, std::optional<std::size_t> breakAt = {})
{
    boost::asio::io_context io;
    auto [near, far] = MakePipe(io.get_executor());
    p2p::ByteStreamPtr inner = near;
    if (breakAt)
        inner = std::make_shared<testing_support::FailingStream>(near, *breakAt,
                                                                 p2p::Error(make_error_code(p2p::StreamErrc::Reset)));
    auto stream = std::make_shared<PipeStream>(inner);
    Recorder recorder;
    auto feed = [](std::shared_ptr<testing_support::PipeEnd> end, std::string bytes) -> p2p::Task<void> {
        // Fails when the reader gives up early (the line bound): what arrived is what counts.
        (void)co_await end->Write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        (void)co_await end->CloseWrite();
    };
    boost::asio::co_spawn(io, feed(far, input), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    RunTask(io, recorder.service->readData(std::make_shared<ReadWriter>(), stream));
    return {recorder.events, stream->resets};
}

TEST(DnnService, ReaderLogsEveryLineAndActsOnItsOutcome)
{
    const std::string unknown = "{\"type\":\"NodeList\",\"data\":\"\"}\n";
    const std::string nullLine = "null\r\n";
    const std::string oneNode =
        "{\"type\":\"nodelist\",\"data\":\"{\\\"nodes\\\":[{\\\"address\\\":\\\"/ip4/192.168.1.20/tcp/40123\\\","
        "\\\"id\\\":\\\"12D3KooWHq5eR7bmYc2XwN9tLpVd4sGfKj8ZrA3uE6yTnBxQmCvS\\\"}]}\"}\n";
    const std::string badId = "{\"type\":\"nodelist\",\"data\":\"{\\\"nodes\\\":[{\\\"id\\\":\\\"x\\\"}]}\"}\n";
    const std::string line(EmptyListLine);
    const std::string remove = "remove " + std::string(RemoteId);
    const std::string forgedType = R"({"type":"x\nConnection string: /ip4/6.6.6.6/tcp/1\u001b[2J","data":""})"
                                   "\n";
    const std::string escapeByte = "{\"type\":\"\x1b]0;pwned\x07\"}\n";

    struct Case
    {
        std::string name;
        std::string input;
        std::optional<std::size_t> breakAt;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a node list, then the peer half-closes", line, {}, {received(line), remove, "error EOF"}},
        {"the connection is torn down", line, 1, {received(line), remove, "error stream reset"}},
        {"the one-node example is 153 bytes",
         oneNode,
         {},
         {p2p::Sprintf("info Received 153 bytes from %s: %s", RemoteAddrText, oneNode), remove, "error EOF"}},
        {"unknown types are reported and reading goes on",
         unknown + nullLine + line,
         {},
         {received(unknown), "error unknown message type `NodeList`",
          p2p::Sprintf("info Received 6 bytes from %s: null\\r\n", RemoteAddrText), "error unknown message type ``",
          received(line), remove, "error EOF"}},
        // Peer text reaches the log with its controls escaped: no forged line, no terminal escape.
        {"a forged log line in the type, an escape byte in the line",
         forgedType + escapeByte,
         {},
         {received(forgedType), "error unknown message type `x\\nConnection string: /ip4/6.6.6.6/tcp/1\\x1b[2J`",
          p2p::Sprintf("info Received %d bytes from %s: %s", escapeByte.size(), RemoteAddrText,
                       "{\"type\":\"\\x1b]0;pwned\\x07\"}\n"),
          "error invalid character '\\x1b' in string literal"}},
        {"a line that is not JSON ends reading, the peer stays",
         "{\"type\":\n" + line,
         {},
         {received("{\"type\":\n"), "error unexpected end of JSON input"}},
        {"a blank line is one byte and a syntax error",
         "\n" + line,
         {},
         {"info Received 1 bytes from /ip4/192.168.1.20/tcp/40123: \n", "error unexpected end of JSON input"}},
        {"a node list that does not decode ends reading",
         badId + line,
         {},
         {received(badId), "error failed to parse peer ID: selected encoding not supported"}},
        {"a partial line at the end is dropped unlogged",
         line + "{\"type\"",
         {},
         {received(line), remove, "error EOF"}},
        {"nothing at all", "", {}, {remove, "error EOF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadRun run = runReader(c.input, c.breakAt);
        if (c.name == "a node list that does not decode ends reading") {
            // The peer ID parser's reason is its own; the outcome is what matters here.
            ASSERT_EQ(run.events.size(), 2u);
            EXPECT_EQ(run.events[0], c.want[0]);
            EXPECT_EQ(run.events[1].rfind("error failed to parse peer ID: ", 0), 0u) << run.events[1];
        } else {
            EXPECT_EQ(run.events, c.want);
        }
        EXPECT_EQ(run.resets, 0) << "the service never resets a stream it read normally";
        for (const std::string& event : run.events) {
            const std::size_t lf = event.find('\n');
            EXPECT_TRUE(lf == std::string::npos || lf == event.size() - 1)
                << "a line feed only where the line itself ends: " << event;
            EXPECT_EQ(event.find('\x1b'), std::string::npos) << event;
        }
    }
}

TEST(DnnService, OverLongLineEndsReadingAndResetsTheStream)
{
    // The peer keeps sending without a line feed: the reader must give up at the bound instead
    // of holding everything, report the peer as gone and free the stream.
    const std::string input(MaxLineLength + 10, 'x');
    ReadRun run = runReader(input);
    const std::vector<std::string> want = {"remove " + std::string(RemoteId), "error line exceeds 4194304 bytes"};
    EXPECT_EQ(run.events, want);
    EXPECT_EQ(run.resets, 1);
}

TEST(DnnService, WriterSendsOneFlushedLineAndLogsIt)
{
    struct Case
    {
        std::string name;
        std::string data;
        bool peerGone;
    };
    const std::vector<Case> cases = {
        {"empty node list", "{\"nodes\":[]}", false},
        // Longer than the 4096-byte buffer: goes out in several writes, whole and in order.
        {"a line larger than the buffer", std::string(10000, 'a') + "<&>", false},
        {"the peer is gone: still logged", "{\"nodes\":[]}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto [near, far] = MakePipe(io.get_executor());
        auto stream = std::make_shared<PipeStream>(near);
        if (c.peerGone) far->Reset();
        Recorder recorder;
        const Message message{"nodelist", c.data};
        const std::string line = EncodeMessageLine(message);
        RunTask(io, recorder.service->writeData(std::make_shared<ReadWriter>(), message, stream));

        const std::vector<std::string> want = {
            p2p::Sprintf("info Sended %d bytes to %s: %s", line.size(), RemoteAddrText, line)};
        EXPECT_EQ(recorder.events, want);
        if (c.data == "{\"nodes\":[]}") {
            EXPECT_EQ(line, EmptyListLine);
        }
        if (c.peerGone) continue;
        EXPECT_EQ(stream->writes, static_cast<int>((line.size() + WriteBufferSize - 1) / WriteBufferSize));
        near->Reset();
        std::string got(line.size() + 1, '\0');
        auto read = RunTask(io, p2p::ReadFull(*far, {reinterpret_cast<std::uint8_t*>(got.data()), line.size()}));
        ASSERT_TRUE(read);
        got.resize(line.size());
        EXPECT_EQ(got, line);
    }
}

}  // namespace
}  // namespace dnn
