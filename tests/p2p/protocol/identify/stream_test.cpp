// Identify over an in-memory pipe: a whole exchange into a peer store, split messages, framing
// errors, a stalled peer and a connection breaking at every step.
#include "p2p/protocol/identify/stream.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "p2p/base/varint.hpp"
#include "p2p/protocol/identify/error.hpp"
#include "p2p/protocol/identify/identify.hpp"
#include "p2p/record/peerRecord.hpp"
#include "tests/support/pipe.hpp"

namespace p2p::identify {
namespace {

using testing_support::MakePipe;
using testing_support::RunTask;

PrivateKey keyOf(std::uint8_t n)
{
    return PrivateKey::FromEd25519(*crypto::Ed25519PrivateKey::FromSeed(std::vector<std::uint8_t>(32, n)));
}

Multiaddr addr(std::string_view text) { return *Multiaddr::Parse(text); }

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& body)
{
    std::vector<std::uint8_t> out;
    AppendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Writes raw bytes and closes the sending side, as a peer answering identify would.
Task<Result<void>> writeRaw(ByteStreamPtr stream, std::vector<std::uint8_t> bytes, bool close)
{
    if (!bytes.empty()) {
        auto w = co_await stream->Write(bytes);
        if (!w) co_return w;
    }
    if (close) co_return co_await stream->CloseWrite();
    co_return Result<void>{};
}

TEST(IdentifyStream, ExchangeIntoPeerStore)
{
    // The answering side builds its message with a signed record; the asking side stores it.
    const PrivateKey answererKey = keyOf(2);
    const PeerId answerer = *PeerId::FromPublicKey(answererKey.GetPublic());
    const std::vector<Multiaddr> listen = {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/10.0.0.5/tcp/4001")};
    const auto record =
        record::SealPeerRecord(answererKey, {.peerId = answerer, .seq = record::NextSeq(0), .addrs = listen});
    ASSERT_TRUE(record);
    const LocalInfo local{.publicKey = answererKey.GetPublic(),
                          .protocols = {std::string(ProtocolId), std::string(PushProtocolId), "/dnn/1.0.0"},
                          .addrs = listen,
                          .signedRecord = *record};
    const Multiaddr askerAddr = addr("/ip4/127.0.0.1/tcp/50000");

    asio::io_context io;
    auto pipe = MakePipe(io.get_executor());
    auto asking = pipe.first, answering = pipe.second;
    auto exchange = [&]() -> Task<std::pair<Result<void>, Result<Message>>> {
        using namespace asio::experimental::awaitable_operators;
        auto [sent, received] =
            co_await (Send(answering, EncodeForSending(BuildMessage(local, askerAddr))) && Receive(asking));
        co_return std::pair{std::move(sent), std::move(received)};
    };
    auto [sent, received] = RunTask(io, exchange());
    ASSERT_TRUE(sent) << sent.error().Message();
    ASSERT_TRUE(received) << received.error().Message();
    EXPECT_EQ(received->observedAddr, askerAddr);

    peerstore::Store store(keyOf(1).GetPublic());
    store.Connected(answerer);
    auto consumed = ConsumeMessage(store, answerer, addr("/ip4/127.0.0.1/tcp/4001"), *received, Kind::Identify);
    ASSERT_TRUE(consumed) << consumed.error().Message();
    EXPECT_TRUE(consumed->fromRecord);
    auto held = store.Addrs(answerer);
    std::ranges::sort(held);
    auto want = listen;
    std::ranges::sort(want);
    EXPECT_EQ(held, want);
    EXPECT_EQ(store.FirstSupportedProtocol(answerer, std::vector<std::string>{"/dnn/1.0.0"}), "/dnn/1.0.0");
}

TEST(IdentifyStream, ReceiveFraming)
{
    const Message first{.publicKey = keyOf(2).GetPublic().Encode(), .protocols = {"/a"}};
    const Message second{.protocols = {"/b"}, .signedPeerRecord = std::vector<std::uint8_t>{1}};
    Message merged = first;
    merged.protocols.push_back("/b");
    merged.signedPeerRecord = second.signedPeerRecord;
    auto concat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto one = framed(EncodeMessage(first));
    const auto two = concat(one, framed(EncodeMessage(second)));
    std::vector<std::uint8_t> eleven;
    for (std::size_t i = 0; i < MaxMessages + 1; ++i)
        eleven = concat(eleven, framed(EncodeMessage(Message{.protocols = {"/p" + std::to_string(i)}})));
    std::vector<std::uint8_t> tooLong;
    AppendVarint(tooLong, MaxMessageLength + 1);
    tooLong.resize(tooLong.size() + MaxMessageLength + 1);

    struct Case
    {
        std::string_view name;
        std::vector<std::uint8_t> bytes;
        std::optional<Message> want;
        std::error_code error;
    };
    const Case cases[] = {
        {"one message", one, first, {}},
        {"split in two and merged", two, merged, {}},
        {"an empty message", {0x00}, Message{}, {}},
        {"closed without a message", {}, std::nullopt, make_error_code(StreamErrc::Eof)},
        {"closed inside a message", {one.begin(), one.end() - 1}, std::nullopt, make_error_code(StreamErrc::Eof)},
        {"closed inside the length", {0x80}, std::nullopt, make_error_code(StreamErrc::Eof)},
        {"length over the bound", tooLong, std::nullopt, make_error_code(IdentifyErrc::TooLarge)},
        {"length not minimal", {0x80, 0x00}, std::nullopt, make_error_code(IdentifyErrc::Malformed)},
        {"body not a message", {0x02, 0x00, 0x00}, std::nullopt, make_error_code(IdentifyErrc::Malformed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto pipe = MakePipe(io.get_executor());
        auto a = pipe.first, b = pipe.second;
        auto run = [&]() -> Task<Result<Message>> {
            using namespace asio::experimental::awaitable_operators;
            auto [written, received] = co_await (writeRaw(b, c.bytes, true) && Receive(a));
            co_return received;
        };
        auto received = RunTask(io, run());
        if (c.want) {
            ASSERT_TRUE(received) << received.error().Message();
            EXPECT_EQ(*received, *c.want);
        } else {
            ASSERT_FALSE(received);
            EXPECT_EQ(received.error(), c.error) << received.error().Message();
        }
    }

    // Beyond MaxMessages nothing more is read: the first ten count.
    asio::io_context io;
    auto pipe = MakePipe(io.get_executor());
    auto a = pipe.first, b = pipe.second;
    auto run = [&]() -> Task<Result<Message>> {
        using namespace asio::experimental::awaitable_operators;
        auto [written, received] = co_await (writeRaw(b, eleven, true) && Receive(a));
        co_return received;
    };
    auto received = RunTask(io, run());
    ASSERT_TRUE(received);
    EXPECT_EQ(received->protocols.size(), MaxMessages);
}

TEST(IdentifyStream, StalledPeerTimesOut)
{
    asio::io_context io;
    auto pipe = MakePipe(io.get_executor());
    auto a = pipe.first, b = pipe.second;
    // Half a message, and the stream stays open.
    const std::vector<std::uint8_t> half = {0x05, 0x0a};
    auto run = [&]() -> Task<Result<Message>> {
        using namespace asio::experimental::awaitable_operators;
        auto [written, received] = co_await (writeRaw(b, half, false) && Receive(a));
        co_return received;
    };
    const auto start = Clock::now();
    auto received = RunTask(io, run());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), make_error_code(Errc::Timeout));
    EXPECT_GE(Clock::now() - start, Timeout);
}

TEST(IdentifyStream, BrokenConnectionAtEveryStep)
{
    const Message m{.publicKey = keyOf(2).GetPublic().Encode(), .protocols = {"/a"}};
    const Error broken(make_error_code(StreamErrc::Reset));
    for (std::size_t failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        asio::io_context io;
        auto pipe = MakePipe(io.get_executor());
        auto a = pipe.first, b = pipe.second;
        auto sender = std::make_shared<testing_support::FailingStream>(b, failAt, broken);
        auto receiver = std::make_shared<testing_support::FailingStream>(a, failAt, broken);
        auto run = [&]() -> Task<std::pair<Result<void>, Result<Message>>> {
            using namespace asio::experimental::awaitable_operators;
            auto [sent, received] = co_await (Send(sender, EncodeForSending(m)) && Receive(receiver));
            co_return std::pair{std::move(sent), std::move(received)};
        };
        auto [sent, received] = RunTask(io, run());
        if (sent && received) {
            EXPECT_EQ(*received, m);
            break;
        }
        // Whichever side broke reports the break; the other sees a reset or an early end.
        const auto& error = !sent ? sent.error() : received.error();
        EXPECT_TRUE(error == make_error_code(StreamErrc::Reset) || error == make_error_code(StreamErrc::Eof))
            << error.Message();
        ASSERT_LT(failAt, 100u);
    }
}

}  // namespace
}  // namespace p2p::identify
