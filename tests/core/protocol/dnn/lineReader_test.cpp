// Splitting a byte stream into DNN lines: chunk boundaries anywhere, the end of the stream, the
// line length bound.
#include "core/protocol/dnn/lineReader.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/protocol/dnn/errors.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/network/memory.hpp"
#include "tests/support/pipe.hpp"

namespace dnn {
namespace {

// Feeds text to a splitter in chunks of the given sizes (the last one repeated) and collects the
// lines it gives.
std::vector<std::string> split(LineSplitter& splitter, std::string_view text, std::vector<std::size_t> sizes)
{
    // sizes must hold at least one entry, since the index is clamped to sizes.size() - 1, and no
    // entry may be 0: an empty chunk takes nothing off text, so the outer loop would never end.
    std::vector<std::string> lines;
    std::size_t next = 0;
    while (!text.empty()) {
        std::string_view chunk = text.substr(0, sizes[std::min(next++, sizes.size() - 1)]);
        text.remove_prefix(chunk.size());
        // Feed takes the chunk by reference and moves it past the bytes it has used, giving at
        // most one line a call. A chunk with several line feeds therefore needs several calls; one
        // without any gives no line, and its bytes stay in the splitter until a later chunk
        // completes them.
        while (!chunk.empty()) {
            auto line = splitter.Feed(chunk);
            EXPECT_TRUE(line);
            if (line && *line) lines.push_back(std::move(**line));
        }
    }
    return lines;
}

TEST(DnnLineReader, SplitsAtEveryLineFeedWhateverTheChunks)
{
    // 5020 bytes: lines of 9, 1, 5001 and 5 bytes, then the 4 bytes of tail. With chunks of 4096
    // the first ends 4086 bytes into the x run, and the second brings the other 914, two line
    // feeds and the tail. A CR is not special: it comes back as part of its line, and a lone line
    // feed is a line of its own.
    const std::string text = std::string("{\"a\":1}\r\n\n") + std::string(5000, 'x') + "\nlast\ntail";
    const std::vector<std::string> want = {"{\"a\":1}\r\n", "\n", std::string(5000, 'x') + "\n", "last\n"};
    for (std::size_t size : {1, 2, 3, 7, 4096, 100000}) {
        SCOPED_TRACE(size);
        LineSplitter splitter;
        EXPECT_EQ(split(splitter, text, {size}), want);
        EXPECT_EQ(splitter.Pending(), 4u) << "the partial last line is held, never given";
    }
    // Every single split point, with the split falling before, on and after each line feed.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        SCOPED_TRACE(at);
        LineSplitter splitter;
        // With at == 0 the first chunk would be empty and split would not end, so the whole text
        // goes in as one piece instead. Otherwise the first chunk has at bytes and the second
        // takes the rest.
        EXPECT_EQ(split(splitter, text, {at == 0 ? text.size() : at, text.size()}), want);
    }
}

TEST(DnnLineReader, BoundsTheLineLength)
{
    // The limit counts the line feed: MaxLineLength - 1 bytes and an LF pass, while MaxLineLength
    // bytes without one fail at once, as no later byte could make them a valid line.
    struct Case
    {
        std::string name;
        std::vector<std::size_t> chunks;
        bool lf;
        bool ok;
    };
    const Case cases[] = {
        {"exactly the limit with its LF", {MaxLineLength - 1}, true, true},
        {"exactly the limit in small chunks", {4096}, true, true},
        {"one byte over", {MaxLineLength}, true, false},
        {"the limit without an LF fails before more arrives", {MaxLineLength}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is used here: with "small" in it the body is one byte under the limit and
        // is fed 4096 bytes at a time, 1024 chunks for the 4194304 bytes with the LF. In the other
        // cases the body fills exactly one chunk, so an LF would come in a chunk of its own.
        const std::size_t body = c.name.find("small") != std::string::npos ? MaxLineLength - 1 : c.chunks[0];
        std::string text(body, 'a');
        if (c.lf) text += '\n';
        LineSplitter splitter;
        std::string_view rest = text;
        // Starts as a success without a line, the state that keeps the loop below going; the first
        // line or the first error ends it.
        p2p::Result<std::optional<std::string>> got = std::optional<std::string>();
        while (!rest.empty() && got && !*got) {
            std::string_view chunk = rest.substr(0, c.chunks[0]);
            rest.remove_prefix(chunk.size());
            while (!chunk.empty() && got && !*got) got = splitter.Feed(chunk);
        }
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            ASSERT_TRUE(*got);
            EXPECT_EQ((*got)->size(), MaxLineLength);
            continue;
        }
        EXPECT_EQ(got.error(), make_error_code(Errc::LineTooLong));
        EXPECT_EQ(got.error().Message(), "line exceeds 4194304 bytes");
        EXPECT_EQ(splitter.Pending(), 0u) << "the held bytes are freed";
        // Even a short, complete line is refused now: after an overflow the splitter does not pick
        // up again at the next line feed.
        std::string_view more = "x\n";
        EXPECT_FALSE(splitter.Feed(more)) << "the error stays";
    }
}

TEST(DnnLineReader, ReadsLinesFromAStreamAndDropsTheTail)
{
    boost::asio::io_context io;
    auto [a, b] = testing_support::MakePipe(io.get_executor());
    const std::string sent = "first\r\n" + std::string(3 * ReadBufferSize + 5, 'y') + "\nsecond\npartial";
    // The pipe ends and the text are parameters, not captures: by-value parameters are kept in the
    // coroutine's frame and stay valid across each co_await.
    auto result =
        testing_support::RunTask(io, [](auto a, auto b, std::string sent) -> p2p::Task<std::vector<std::string>> {
            // Sent in pieces that cut lines and buffer fills at odd places, then half-closed.
            for (std::size_t at = 0; at < sent.size(); at += 1000) {
                const std::string_view piece = std::string_view(sent).substr(at, 1000);
                auto w = co_await a->Write({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
                EXPECT_TRUE(w);
            }
            // The half-close is what ends the loop below: ReadLine then reports EOF and gives
            // nothing of "partial", where an open stream would leave it waiting for the missing
            // line feed.
            EXPECT_TRUE(co_await a->CloseWrite());
            LineReader reader;
            std::vector<std::string> got;
            for (;;) {
                auto line = co_await ReadLine(reader, *b);
                if (!line) {
                    got.push_back("error: " + line.error().Message());
                    co_return got;
                }
                got.push_back(std::move(*line));
            }
        }(a, b, sent));
    const std::vector<std::string> want = {"first\r\n", std::string(3 * ReadBufferSize + 5, 'y') + "\n", "second\n",
                                           "error: EOF"};
    EXPECT_EQ(result, want);
}

// A partial line has a deadline from its first byte, however the bytes trickle in; a stream with
// nothing pending may stay idle. (Limits of tens of milliseconds stand in for the real minute.)
TEST(DnnLineReader, PartialLineMustCompleteInTime)
{
    using namespace std::chrono_literals;
    struct Case
    {
        std::string name;
        std::vector<std::string> pieces;  // written 20 ms apart, the stream left open after them
        std::string want;
    };
    // ReadLine gets 150 ms below. Three pieces are in after about 40 ms. Twenty take about 400 ms,
    // so the deadline passes midway although each gap is only some 20 ms long.
    const std::vector<Case> cases = {
        {"a whole line", {"{}\n"}, "{}\n"},
        {"a line in time, in pieces", {"{", "}", "\n"}, "{}\n"},
        {"a partial line stalls", {"{\"type\""}, "error: partial line timed out"},
        {"a partial line trickles past its deadline", std::vector<std::string>(20, " "),
         "error: partial line timed out"},
        {"idle with nothing pending", {}, "still waiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto [a, b] = testing_support::MakePipe(io.get_executor());
        auto got =
            testing_support::RunTask(io, [](auto a, auto b, std::vector<std::string> pieces) -> p2p::Task<std::string> {
                auto feed = [](auto a, std::vector<std::string> pieces) -> p2p::Task<void> {
                    for (const std::string& piece : pieces) {
                        // Fails once the reader gave up: what arrived before is what counts.
                        if (!co_await a->Write({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}))
                            co_return;
                        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 20ms);
                        co_await pause.async_wait(p2p::UseTuple);
                    }
                };
                // The writer runs beside the reader on the same executor, so pieces arrive while
                // ReadLine is waiting. Nobody awaits it, so the handler rethrows its exception,
                // which would otherwise go unnoticed.
                boost::asio::co_spawn(co_await boost::asio::this_coro::executor, feed(a, std::move(pieces)),
                                      [](std::exception_ptr e) {
                                          if (e) std::rethrow_exception(e);
                                      });
                LineReader reader;
                auto read = [](LineReader& reader, auto b) -> p2p::Task<p2p::Result<std::string>> {
                    co_return co_await ReadLine(reader, *b, 150ms);
                };
                // The outer 600 ms decide the idle case, which has no deadline of its own; the
                // others end earlier, by a line or by the 150 ms. The label becomes part of the
                // error, "test timed out", which tells it from ReadLine's "partial line timed
                // out".
                auto line = co_await p2p::WithTimeout(read(reader, b), 600ms, "test");
                if (line) co_return *line;
                if (line.error().Message() == "test timed out") co_return "still waiting";
                co_return "error: " + line.error().Message();
            }(a, b, c.pieces));
        EXPECT_EQ(got, c.want);
    }
}

// With a reservation, what the reader may hold is charged before each read: a line that fits
// the share arrives, one that would pass it fails with the limit's error while the charge stays
// within the share; the bytes written are the line's length without its line feed.
TEST(DnnLineReader, ChargesWhatItHolds)
{
    static constexpr std::size_t share = 64 * 1024;
    struct Case
    {
        std::string name;
        std::size_t length;
        std::string want;
    };
    // With the line feed the first two lines take 11 and 20481 bytes, within the share of 65536.
    // The third takes 204801, so its read must fail before the line is complete.
    const Case cases[] = {
        {"short line", 10, "line"},
        {"line of many reads", 20 * 1024, "line"},
        {"line past the share", 200 * 1024, "error: resource limit exceeded"},
    };
    p2p::network::Limits limits;
    limits.bufferMemoryPerPeer = share;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ledger for each case, so the zero checked at the end covers this case's charges
        // alone.
        auto ledger = std::make_shared<p2p::network::MemoryLedger>(limits);
        const p2p::PeerId peer = *p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->GetPublic());
        boost::asio::io_context io;
        auto [a, b] = testing_support::MakePipe(io.get_executor());
        auto got = testing_support::RunTask(
            io,
            [](auto a, auto b, std::size_t length, std::shared_ptr<p2p::network::MemoryLedger> ledger,
               p2p::PeerId peer) -> p2p::Task<std::string> {
                auto feed = [](auto a, std::size_t length) -> p2p::Task<void> {
                    const std::string line = std::string(length, 'x') + "\n";
                    (void)co_await a->Write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
                };
                boost::asio::co_spawn(co_await boost::asio::this_coro::executor, feed(a, length),
                                      [](std::exception_ptr e) {
                                          if (e) std::rethrow_exception(e);
                                      });
                LineReader reader;
                // A local of the coroutine, so its charge ends with the coroutine; the check for
                // zero after RunTask relies on that.
                p2p::network::Reservation memory = ledger->Open(peer, 1);
                auto line = co_await ReadLine(reader, *b, PartialLineTimeout, &memory);
                EXPECT_LE(ledger->Held(), share);
                if (!line) {
                    b->Reset();
                    // Only the text before the first colon is compared. Without a colon find gives
                    // npos, and substr keeps the whole message.
                    co_return "error: " + line.error().Message().substr(0, line.error().Message().find(':'));
                }
                EXPECT_GE(memory.Held(), line->size()) << "the line stays charged while it is held";
                co_return line->size() == length + 1 ? "line" : "short";
            }(a, b, c.length, ledger, peer));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(ledger->Held(), 0u);
    }
}

}  // namespace
}  // namespace dnn
