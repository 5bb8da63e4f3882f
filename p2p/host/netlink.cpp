// Netlink dumps of the kernel's address and route tables, read with bounds on time and size.
#include "p2p/host/netlink.hpp"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

namespace p2p::host {
namespace {

namespace ip = boost::asio::ip;

// One datagram of a dump reply: the kernel fills at most 32 KiB per datagram.
constexpr std::size_t DatagramBuffer = 64 * 1024;

constexpr std::size_t HeaderSize = sizeof(nlmsghdr);
constexpr std::size_t AttrHeaderSize = sizeof(rtattr);
// Rounds up to the 4-byte boundary on which netlink starts each message and attribute: 17 becomes
// 20, while 20 stays 20.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The caller must have checked that sizeof(T) bytes are available at `at`; nothing is checked
// here. T must be trivially copyable.
template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t at = 0)
{
    // Copying avoids both an unaligned read and a cast of the byte buffer to a struct type.
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Calls f(type, payload) for each well-formed attribute; stops at the first malformed one.
template <typename F>
void forEachAttr(std::span<const std::uint8_t> attrs, F f)
{
    while (attrs.size() >= AttrHeaderSize) {
        const auto attr = load<rtattr>(attrs);
        // The length covers the attribute's own header, so a value below 4 would make the payload
        // size wrap around, and a zero would keep the loop in place.
        if (attr.rta_len < AttrHeaderSize || attr.rta_len > attrs.size()) return;
        f(attr.rta_type, attrs.subspan(AttrHeaderSize, attr.rta_len - AttrHeaderSize));
        // The final attribute may come without its padding. With 7 bytes left and rta_len 7,
        // align4 gives 8, and subspan(8) would reach past the end; the minimum leaves an empty
        // span and ends the loop.
        attrs = attrs.subspan(std::min(align4(attr.rta_len), attrs.size()));
    }
}

// The length must match the family exactly, so another family or a short payload gives nullopt.
// The bytes are already in network order, as the asio address types take them, and are not
// swapped.
std::optional<IpAddress> ipFrom(int family, std::span<const std::uint8_t> bytes)
{
    if (family == AF_INET && bytes.size() == 4) {
        std::array<unsigned char, 4> b{};
        std::memcpy(b.data(), bytes.data(), b.size());
        return IpAddress(ip::address_v4(b));
    }
    if (family == AF_INET6 && bytes.size() == 16) {
        std::array<unsigned char, 16> b{};
        std::memcpy(b.data(), bytes.data(), b.size());
        return IpAddress(ip::address_v6(b));
    }
    return std::nullopt;
}

// Netlink integers are in host byte order, so no conversion is made. A payload of the wrong size
// reads as 0, which callers cannot tell from a real 0.
std::uint32_t u32From(std::span<const std::uint8_t> bytes)
{
    return bytes.size() == sizeof(std::uint32_t) ? load<std::uint32_t>(bytes) : 0;
}

// Walks the messages of one datagram; `body(payload)` handles each message of `type` for
// request `seq`.
template <typename F>
DumpState walk(std::span<const std::uint8_t> datagram, std::uint32_t seq, std::uint16_t type, F body)
{
    // Entries already handed to `body` stay where it put them even if a later message ends the
    // walk with Failed or Interrupted, so the caller decides whether to keep them.
    while (datagram.size() >= HeaderSize) {
        const auto h = load<nlmsghdr>(datagram);
        if (h.nlmsg_len < HeaderSize || h.nlmsg_len > datagram.size()) return DumpState::Failed;
        const auto payload = datagram.subspan(HeaderSize, h.nlmsg_len - HeaderSize);
        // Moves on before the message is examined, so that each `continue` below advances. A
        // 30-byte message that ends the datagram is clamped to 30 instead of its padded 32.
        datagram = datagram.subspan(std::min(align4(h.nlmsg_len), datagram.size()));
        // Tested before flags and type: the end or the error of another request must not end this
        // one.
        if (h.nlmsg_seq != seq) continue;
        // Tested before NLMSG_DONE because the end message can carry this flag too, and the dump
        // must then count as interrupted, not as complete.
        if ((h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) return DumpState::Interrupted;
        if (h.nlmsg_type == NLMSG_DONE) return DumpState::Done;
        if (h.nlmsg_type == NLMSG_ERROR) {
            // The payload starts with an error code; 0 means success, and anything else, or a
            // payload too short to hold the code, ends the dump.
            if (payload.size() < sizeof(int) || load<int>(payload) != 0) return DumpState::Failed;
            continue;  // an acknowledgement
        }
        if (h.nlmsg_type == type) body(payload);
    }
    // Between 1 and 15 leftover bytes cannot hold a header, so the datagram is malformed. An empty
    // rest means that it ended on a message boundary without an end message.
    return datagram.empty() ? DumpState::More : DumpState::Failed;
}

// The socket of one request, closed however the request ends.
class Socket
{
public:
    // A failed open leaves a negative descriptor, which the user must test through Fd() and which
    // the destructor does not close.
    Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~Socket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    [[nodiscard]] int Fd() const { return fd_; }

private:
    int fd_;
};

// The increment is atomic, so concurrent callers get different numbers until the 32-bit counter
// wraps. For process 1000 the counter starts at 256000 and the first request gets 256001.
std::uint32_t nextSeq()
{
    static std::atomic<std::uint32_t> seq{static_cast<std::uint32_t>(::getpid()) << 8};
    return ++seq;
}

// How a whole dump ended, where DumpState describes it after one datagram. `dump` keeps the
// entries of Complete and Cut, repeats Interrupted and drops Failed.
enum class Outcome
{
    Complete,
    Cut,  // a size bound stopped the reading: what came is kept
    Interrupted,
    Failed,
};

// One dump request and its reply; `parse(datagram, seq)` consumes each datagram.
template <typename Payload, typename Parse>
Outcome dumpOnce(std::uint16_t type, const Payload& what, Parse parse)
{
    Socket socket;
    if (socket.Fd() < 0) return Outcome::Failed;
    // Header and payload go out as one block. Value initialisation zeroes the fields not set
    // below, so no stack contents are sent.
    struct
    {
        nlmsghdr header;
        Payload payload;
    } request{};
    request.payload = what;
    const std::uint32_t seq = nextSeq();
    // The length includes the header: 16 + 8 = 24 bytes for an ifaddrmsg, 16 + 12 = 28 for an
    // rtmsg.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    // The port ID stays 0, which is the kernel's own address.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.Fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request))
        return Outcome::Failed;

    std::vector<std::uint8_t> buffer(DatagramBuffer);
    // Fixed once for the whole reply, so signals, skipped datagrams and a slow series of parts all
    // use up the same time.
    const auto deadline = std::chrono::steady_clock::now() + NetlinkReadTimeout;
    std::size_t total = 0;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The conversion drops fractions, so less than one millisecond left already counts as
        // expired. This also keeps a negative timeout, which would wait forever, away from poll.
        if (left.count() <= 0) return Outcome::Failed;
        pollfd p{socket.Fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Outcome::Failed;
        sockaddr_nl from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Does not block even if the datagram that poll reported is gone by now; EAGAIN then leads
        // back to poll, where the deadline still holds.
        const ssize_t n = ::recvmsg(socket.Fd(), &msg, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A truncated datagram has lost its tail, and with it possibly entries or the end message,
        // so it is not parsed at all.
        if (n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0) return Outcome::Failed;
        if (from.nl_pid != 0) continue;  // only the kernel answers
        total += static_cast<std::size_t>(n);
        switch (parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), seq)) {
        case DumpState::More: break;
        case DumpState::Done: return Outcome::Complete;
        case DumpState::Interrupted: return Outcome::Interrupted;
        case DumpState::Failed: return Outcome::Failed;
        }
        // Checked after parsing, so an end message in the datagram that reaches the bound still
        // gives Complete, and the total can pass the bound by up to one datagram.
        if (total >= MaxDumpBytes) return Outcome::Cut;
    }
}

// A whole table: asked again when the kernel says it changed while being read.
template <typename Entry, typename Payload, typename ParseFn>
std::optional<std::vector<Entry>> dump(std::uint16_t type, const Payload& what, ParseFn parseFn)
{
    // Each attempt fills a new vector, since entries of an interrupted reading would otherwise
    // appear twice after the next one.
    for (int attempt = 1;; ++attempt) {
        std::vector<Entry> out;
        const Outcome outcome = dumpOnce(type, what, [&](std::span<const std::uint8_t> datagram, std::uint32_t seq) {
            return parseFn(datagram, seq, out);
        });
        // A failure is not retried, and the entries read before it are dropped.
        if (outcome == Outcome::Failed) return std::nullopt;
        // After the last permitted attempt an interrupted table is returned as it came: a possibly
        // inconsistent table is preferred to none.
        if (outcome != Outcome::Interrupted || attempt >= MaxDumpAttempts) return out;
    }
}

}  // namespace

DumpState ParseAddrDatagram(std::span<const std::uint8_t> datagram, std::uint32_t seq, std::vector<InterfaceAddr>& out)
{
    return walk(datagram, seq, RTM_NEWADDR, [&](std::span<const std::uint8_t> payload) {
        // Returning skips just this message. Once `out` is full the walk goes on, so the end of
        // the dump is still recognised.
        if (payload.size() < sizeof(ifaddrmsg) || out.size() >= MaxInterfaceAddrs) return;
        const auto m = load<ifaddrmsg>(payload);
        std::optional<IpAddress> address, local;
        // Attributes follow the fixed struct. ifaddrmsg is 8 bytes, already a multiple of 4, so
        // the size check above also covers this offset.
        forEachAttr(payload.subspan(align4(sizeof(ifaddrmsg))), [&](unsigned type, std::span<const std::uint8_t> v) {
            if (type == IFA_ADDRESS) address = ipFrom(m.ifa_family, v);
            if (type == IFA_LOCAL) local = ipFrom(m.ifa_family, v);
        });
        // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours.
        const auto ours = local ? local : address;
        if (!ours) return;
        out.push_back(InterfaceAddr{*ours, m.ifa_index, m.ifa_prefixlen});
    });
}

DumpState ParseRouteDatagram(std::span<const std::uint8_t> datagram, std::uint32_t seq, std::vector<Route>& out)
{
    return walk(datagram, seq, RTM_NEWROUTE, [&](std::span<const std::uint8_t> payload) {
        // Rejected routes are removed again below, so the limit counts the routes kept and not the
        // messages seen.
        if (payload.size() < sizeof(rtmsg) || out.size() >= MaxRoutes) return;
        const auto m = load<rtmsg>(payload);
        if ((m.rtm_family != AF_INET && m.rtm_family != AF_INET6) || m.rtm_type != RTN_UNICAST) return;
        const unsigned maxLength = m.rtm_family == AF_INET ? 32 : 128;
        // A prefix longer than the address, such as 33 for IPv4, cannot be matched, so the route
        // is dropped before an entry is added.
        if (m.rtm_dst_len > maxLength) return;
        // Filled in place: a copy of a half-set route trips GCC's uninitialised-use warning.
        Route& r = out.emplace_back();
        r.dst = m.rtm_family == AF_INET ? IpAddress(ip::address_v4()) : IpAddress(ip::address_v6());
        r.dstLength = m.rtm_dst_len;
        // The header field has 8 bits; a larger table number comes in RTA_TABLE, which replaces
        // this value.
        std::uint32_t table = m.rtm_table;
        bool badDst = false;
        forEachAttr(payload.subspan(align4(sizeof(rtmsg))), [&](unsigned type, std::span<const std::uint8_t> v) {
            switch (type) {
            case RTA_DST:
                if (auto d = ipFrom(m.rtm_family, v))
                    r.dst = *d;
                else
                    badDst = true;
                break;
            case RTA_GATEWAY: r.gateway = ipFrom(m.rtm_family, v); break;
            case RTA_PREFSRC: r.prefSrc = ipFrom(m.rtm_family, v); break;
            case RTA_OIF: r.oif = u32From(v); break;
            case RTA_PRIORITY: r.metric = u32From(v); break;
            case RTA_TABLE: table = u32From(v); break;
            case RTA_MULTIPATH:
                // The first next hop stands for the route.
                if (v.size() >= sizeof(rtnexthop) && r.oif == 0) {
                    const auto hop = load<rtnexthop>(v);
                    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > v.size()) break;
                    r.oif = static_cast<std::uint32_t>(hop.rtnh_ifindex);
                    // Only the first hop's own attributes are walked. With two IPv4 hops of 16
                    // bytes each, v has 32 bytes, and the 8 after the first rtnexthop hold one
                    // gateway attribute.
                    forEachAttr(v.subspan(sizeof(rtnexthop), hop.rtnh_len - sizeof(rtnexthop)),
                                [&](unsigned t, std::span<const std::uint8_t> hv) {
                                    if (t == RTA_GATEWAY) r.gateway = ipFrom(m.rtm_family, hv);
                                });
                }
                break;
            default: break;
            }
        });
        // Decided only now because the attributes may come in any order. The entry removed is `r`,
        // as nothing else is appended while its attributes are read.
        if (badDst || table != RT_TABLE_MAIN) out.pop_back();
    });
}

KernelTables ReadKernelTables()
{
    KernelTables tables;
    // The zeroed family asks for the addresses of all families; the parser keeps those that ipFrom
    // can convert.
    tables.addrs = dump<InterfaceAddr>(RTM_GETADDR, ifaddrmsg{}, ParseAddrDatagram);
    // One dump per family, each with its own bounds: a huge IPv4 table must not crowd out the
    // IPv6 default route. A family the kernel does not have fails alone.
    rtmsg v4{}, v6{};
    v4.rtm_family = AF_INET;
    v6.rtm_family = AF_INET6;
    auto routes4 = dump<Route>(RTM_GETROUTE, v4, ParseRouteDatagram);
    auto routes6 = dump<Route>(RTM_GETROUTE, v6, ParseRouteDatagram);
    // The optional is set as soon as one family was read, so an empty list means that no routes
    // were found and an unset one that neither dump succeeded.
    if (routes4 || routes6) {
        tables.routes.emplace();
        if (routes4) tables.routes->insert(tables.routes->end(), routes4->begin(), routes4->end());
        if (routes6) tables.routes->insert(tables.routes->end(), routes6->begin(), routes6->end());
    }
    return tables;
}

}  // namespace p2p::host
