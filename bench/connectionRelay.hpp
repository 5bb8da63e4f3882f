// A TCP relay on loopback that behaves like a link with a fixed round-trip time, since the
// kernel here has no delaying queue discipline: every chunk is held for the one-way delay in its
// direction, in order, and the TCP handshake's own round trip is imitated too. The same for UDP
// datagrams (QUIC), which need no imitated handshake.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace bench {

class DelayRelay
{
public:
    // Listens on 127.0.0.1 (a port of the system's choice) and relays each connection to
    // `target` with `oneWay` added in each direction. Runs on a thread of its own.
    DelayRelay(boost::asio::ip::tcp::endpoint target, std::chrono::milliseconds oneWay);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    [[nodiscard]] unsigned short Port() const { return port_; }

private:
    boost::asio::io_context ctx_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
};

class UdpDelayRelay
{
public:
    // Receives on 127.0.0.1 (a port of the system's choice) and forwards each datagram to
    // `target` after `oneWay`, from a socket of its own per sender, whose replies go back to that
    // sender after `oneWay` too. Runs on a thread of its own.
    UdpDelayRelay(boost::asio::ip::udp::endpoint target, std::chrono::milliseconds oneWay);
    ~UdpDelayRelay();
    UdpDelayRelay(const UdpDelayRelay&) = delete;
    UdpDelayRelay& operator=(const UdpDelayRelay&) = delete;

    [[nodiscard]] unsigned short Port() const { return port_; }

private:
    boost::asio::io_context ctx_;
    std::shared_ptr<boost::asio::ip::udp::socket> front_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace bench
