// vaplo-node: a headless node running the same Listen, Connect and DNN code as the application,
// printing the activity log to stdout. Usage: vaplo-node [connection string...]
// It prints its full addresses and connection string, dials each argument (a plain line
// "Connected: <string>" once a connect has returned without error), prints a plain line
// "Reachability: public|private|unknown" each time the host's reachability verdict changes, and
// runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include <pthread.h>

#include "core/log/entry.hpp"
#include "core/node/address.hpp"
#include "core/node/connect.hpp"
#include "core/node/listen.hpp"
#include "core/node/stop.hpp"

namespace {

std::mutex outputMutex;

// Longest line printed whole. Every received line is logged, and a peer may send lines of up to
// 4 MiB on hundreds of streams: printed whole that is gigabytes of output. A real node list of a
// few dozen peers fits; the scripts' own lines ("Connected: ...") are far shorter.
constexpr std::size_t MaxPrintedLine = 4096;

// The entry with each line longer than MaxPrintedLine cut there (at a character boundary) and
// ended with how long it was, so the count still tells what arrived.
std::string shortened(const std::string& text)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool terminated = end != std::string::npos;
        if (!terminated) end = text.size();
        const std::size_t length = end - start;
        if (length <= MaxPrintedLine) {
            out.append(text, start, length);
        } else {
            std::size_t cut = MaxPrintedLine;
            while (cut > 0 && (static_cast<unsigned char>(text[start + cut]) & 0xC0) == 0x80) --cut;
            out.append(text, start, cut);
            out += p2p::Sprintf("... (%d bytes)", length);
        }
        if (terminated) out += '\n';
        start = end + 1;
    }
    return out;
}

// One whole entry per write, so entries from the network thread and main never interleave.
void print(const std::string& text)
{
    const std::string out = shortened(text);
    std::lock_guard lock(outputMutex);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

void logInfo(std::string_view info, p2p::FormatArgs args) { print(logentry::Info(std::time(nullptr), info, args)); }

void logError(const p2p::Error& err) { print(logentry::Error(std::time(nullptr), err)); }

void addPeerToList(p2p::PeerInfo info)
{
    const std::string address = info.Addrs.empty() ? std::string() : info.Addrs.front().String();
    logInfo("Peer added: %s %s", {info.ID.String(), address});
}

void removePeerFromList(p2p::PeerId id) { logInfo("Peer removed: %s", {id.String()}); }

}  // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread starts, so every thread inherits the mask and sigwait below is
    // the only place the signals arrive.
    // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
    // sigwait: restore the defaults first (harmless, as both stay blocked from here on).
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto node = node::Listen(logInfo, logError, addPeerToList, removePeerFromList);
    if (!node) {
        logError(node.error());
        return 1;
    }
    (*node)->OnReachability([](p2p::autonat::Reachability r) {
        print("Reachability: " + std::string(p2p::autonat::ReachabilityName(r)) + "\n");
    });
    auto addresses = node::GetAddress(*node);
    if (!addresses) {
        logError(addresses.error());
        (void)node::StopListen(*node);
        return 1;
    }
    const std::string connectionString = addresses->back().String();
    const auto addrs = (*node)->Addrs();
    logInfo("%s Your P2P node address: %v", {"Started.", addrs.empty() ? std::string() : addrs.back().String()});
    // Every full address, then the connection string (the last of them), as plain lines.
    for (const auto& address : *addresses) print("Address: " + address.String() + "\n");
    print("Connection string: " + connectionString + "\n");

    for (int i = 1; i < argc; ++i) {
        logInfo("Connecting to %v...", {argv[i]});
        if (auto connected = node::Connect(*node, argv[i], logInfo, logError, addPeerToList, removePeerFromList);
            !connected)
            logError(connected.error());
        else
            print(std::string("Connected: ") + argv[i] + "\n");  // for scripts that wait on it
    }

    int received = 0;
    sigwait(&signals, &received);
    // Joins the network thread: no callback runs after this.
    if (auto stopped = node::StopListen(*node); !stopped) logError(stopped.error());
    logInfo("%s %s", {"Stopped.", "Bye."});
    return 0;
}
