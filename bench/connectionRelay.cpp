// The delay relays. TCP: one accept loop, and per connection two pumps (read side and release
// side per direction). UDP: one receive loop per socket, and a timer per datagram.
#include "bench/connectionRelay.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include "p2p/base/async.hpp"

namespace bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using p2p::Clock;
using p2p::Task;
using p2p::UseTuple;

struct Chunk
{
    Clock::time_point release;
    std::vector<std::uint8_t> bytes;  // empty: the sender's end of stream
};

// One direction of one connection. The reader stamps each chunk with its release time; the
// writer sends chunks in order once their time has come. The queue is unbounded: the relay only
// carries the small exchanges of connection set-up.
struct Direction
{
    Direction(tcp::socket& from, tcp::socket& to, Clock::duration delay, Clock::time_point notBefore)
        : from(from), to(to), delay(delay), notBefore(notBefore), wake(from.get_executor())
    {}
    tcp::socket& from;
    tcp::socket& to;
    Clock::duration delay;
    Clock::time_point notBefore;
    std::deque<Chunk> queue;
    p2p::Notifier wake;
    bool done = false;
};

struct Pair
{
    explicit Pair(tcp::socket client) : client(std::move(client)), server(this->client.get_executor()) {}
    tcp::socket client;
    tcp::socket server;
    void Close()
    {
        boost::system::error_code ignored;
        client.close(ignored);
        server.close(ignored);
    }
};

// `pair` keeps the sockets alive while the pumps run.
Task<void> readSide([[maybe_unused]] std::shared_ptr<Pair> pair, std::shared_ptr<Direction> d)
{
    std::vector<std::uint8_t> buf(64 * 1024);
    while (true) {
        auto [ec, n] = co_await d->from.async_read_some(asio::buffer(buf), UseTuple);
        const auto release = std::max(Clock::now() + d->delay, d->notBefore);
        if (ec) {
            d->queue.push_back({release, {}});
            d->wake.Notify();
            co_return;
        }
        d->queue.push_back({release, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n))});
        d->wake.Notify();
    }
}

Task<void> releaseSide(std::shared_ptr<Pair> pair, std::shared_ptr<Direction> d)
{
    asio::steady_timer timer(d->to.get_executor());
    while (true) {
        while (d->queue.empty()) (void)co_await d->wake.Wait();
        Chunk chunk = std::move(d->queue.front());
        d->queue.pop_front();
        timer.expires_at(chunk.release);
        (void)co_await timer.async_wait(UseTuple);
        if (chunk.bytes.empty()) {
            boost::system::error_code ignored;
            d->to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [ec, n] = co_await asio::async_write(d->to, asio::buffer(chunk.bytes), UseTuple);
        if (ec) {
            pair->Close();
            co_return;
        }
    }
}

void spawn(Task<void> task, asio::any_io_executor ex)
{
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

Task<void> relay(tcp::socket client, tcp::endpoint target, Clock::duration delay)
{
    // On a real link the dialer's connect returns one round trip after it began, its first bytes
    // arrive half a round trip later, and the listener could answer only after that: here the
    // connect returns at once, so the first bytes are held accordingly.
    const auto accepted = Clock::now();
    auto pair = std::make_shared<Pair>(std::move(client));
    auto [ec] = co_await pair->server.async_connect(target, UseTuple);
    if (ec) {
        pair->Close();
        co_return;
    }
    boost::system::error_code ignored;
    pair->server.set_option(tcp::no_delay(true), ignored);
    pair->client.set_option(tcp::no_delay(true), ignored);
    auto up = std::make_shared<Direction>(pair->client, pair->server, delay, accepted + 3 * delay);
    auto down = std::make_shared<Direction>(pair->server, pair->client, delay, accepted + 4 * delay);
    auto ex = pair->client.get_executor();
    spawn(readSide(pair, up), ex);
    spawn(releaseSide(pair, up), ex);
    spawn(readSide(pair, down), ex);
    spawn(releaseSide(pair, down), ex);
}

Task<void> acceptLoop(tcp::acceptor& acceptor, tcp::endpoint target, Clock::duration delay)
{
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(UseTuple);
        if (ec) co_return;
        spawn(relay(std::move(socket), target, delay), acceptor.get_executor());
    }
}

// Every datagram waits the same delay, so they leave in about the order they came.
Task<void> sendLater(std::shared_ptr<udp::socket> socket, udp::endpoint to, std::vector<std::uint8_t> bytes,
                     Clock::duration delay)
{
    asio::steady_timer timer(socket->get_executor(), delay);
    (void)co_await timer.async_wait(UseTuple);
    (void)co_await socket->async_send_to(asio::buffer(bytes), to, UseTuple);
}

// What the target sends back to one sender's socket.
Task<void> udpBack(std::shared_ptr<udp::socket> front, std::shared_ptr<udp::socket> back, udp::endpoint sender,
                   Clock::duration delay)
{
    std::vector<std::uint8_t> buf(64 * 1024);
    while (true) {
        auto [ec, n] = co_await back->async_receive(asio::buffer(buf), UseTuple);
        if (ec) co_return;
        spawn(sendLater(front, sender, {buf.begin(), buf.begin() + static_cast<long>(n)}, delay), back->get_executor());
    }
}

Task<void> udpFront(std::shared_ptr<udp::socket> front, udp::endpoint target, Clock::duration delay)
{
    // The target tells senders apart by address, so each has a socket of its own (kept until the
    // relay ends: it only carries a benchmark's few hundred connections).
    std::map<udp::endpoint, std::shared_ptr<udp::socket>> backs;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (true) {
        udp::endpoint sender;
        auto [ec, n] = co_await front->async_receive_from(asio::buffer(buf), sender, UseTuple);
        if (ec) co_return;
        auto& back = backs[sender];
        if (!back) {
            back = std::make_shared<udp::socket>(front->get_executor(),
                                                 udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            spawn(udpBack(front, back, sender, delay), front->get_executor());
        }
        spawn(sendLater(back, target, {buf.begin(), buf.begin() + static_cast<long>(n)}, delay), front->get_executor());
    }
}

}  // namespace

DelayRelay::DelayRelay(tcp::endpoint target, std::chrono::milliseconds oneWay)
{
    acceptor_ = std::make_unique<tcp::acceptor>(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    spawn(acceptLoop(*acceptor_, target, oneWay), ctx_.get_executor());
    thread_ = std::thread([this] { ctx_.run(); });
}

DelayRelay::~DelayRelay()
{
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
}

UdpDelayRelay::UdpDelayRelay(udp::endpoint target, std::chrono::milliseconds oneWay)
{
    front_ = std::make_shared<udp::socket>(ctx_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = front_->local_endpoint().port();
    spawn(udpFront(front_, target, oneWay), ctx_.get_executor());
    thread_ = std::thread([this] { ctx_.run(); });
}

UdpDelayRelay::~UdpDelayRelay()
{
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace bench
