// What a protocol service sees of the host: the handler table it registers its protocols in, the
// host's events it subscribes to, and the connections, peer store and local record it works with.
// Identify and ping are such services; every later protocol (relay stop, AutoNAT) plugs in the
// same way, so the host itself grows no protocol logic. Network thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/base/async.hpp"
#include "p2p/base/byteStream.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/network/network.hpp"
#include "p2p/peerstore/peerStore.hpp"

namespace p2p::protocol {

// A stream a peer opened, after it negotiated `protocol`.
struct Inbound
{
    network::ConnectionPtr conn;
    ByteStreamPtr stream;
    std::string protocol;
};

// Serves one inbound stream, in a task of its own.
using Handler = std::function<Task<void>(Inbound)>;

enum class Event
{
    Connected,         // a connection opened (conn set)
    Identified,        // identify on a connection ended, well or not (conn set)
    Disconnected,      // a connection closed (conn set)
    AddrsChanged,      // the host's advertised address list changed
    ProtocolsChanged,  // a handler was set or removed
    Tick,              // the host's periodic refresh of its addresses
};

struct HostEvent
{
    Event kind;
    network::ConnectionPtr conn;  // for the connection events
};

using EventFunc = std::function<void(const HostEvent&)>;

// Holds an event subscription; dropping it ends the subscription.
class Subscription
{
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset()
    {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }

private:
    std::function<void()> cancel_;
};

// The host as its services use it. Network thread only.
class HostCore
{
public:
    virtual ~HostCore() = default;

    // Registers (or replaces) the handler for `protocol`; the host then lists the protocol in
    // what it serves (in order of first registration) and dispatches its streams to `handler`.
    virtual void SetHandler(std::string protocol, Handler handler) = 0;
    // The protocols of the handler table, in order of first registration.
    [[nodiscard]] virtual std::vector<std::string> Protocols() const = 0;
    // Calls `f` for each event until the subscription is dropped. Events are delivered in the
    // order they happen, to subscribers in the order they subscribed.
    [[nodiscard]] virtual Subscription Subscribe(EventFunc f) = 0;

    [[nodiscard]] virtual network::Network& Net() = 0;
    [[nodiscard]] virtual peerstore::Store& Store() = 0;
    // Services' tasks join this group, which the host cancels and waits for on Close.
    [[nodiscard]] virtual TaskGroup& Tasks() = 0;
    [[nodiscard]] virtual Executor GetExecutor() = 0;

    [[nodiscard]] virtual const PublicKey& LocalKey() const = 0;
    // The advertised address list and the signed peer record of it (empty: none).
    [[nodiscard]] virtual const std::vector<Multiaddr>& Announced() const = 0;
    [[nodiscard]] virtual const std::vector<std::uint8_t>& SignedRecord() const = 0;
    // The listeners' bound addresses.
    [[nodiscard]] virtual std::vector<Multiaddr> ListenAddrs() const = 0;
    // Sets the observed addresses the address list includes; AddrsChanged follows if the list
    // changed.
    virtual void SetObservedAddrs(std::vector<Multiaddr> addrs) = 0;
    // Marks the connection identified (waiters wake) and raises Identified.
    virtual void MarkIdentified(const network::ConnectionPtr& conn) = 0;
};

}  // namespace p2p::protocol
