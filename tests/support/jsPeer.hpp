// Test support: a js-libp2p peer (tests/interop/js/peer.mjs) in a child process, driven by
// stdin commands and read through its JSON lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "p2p/multiaddr/peerInfo.hpp"

namespace testing_support {

// How long a js peer may take to print an expected line: node starts slowly on a loaded machine.
inline constexpr std::chrono::seconds JsLineTimeout{20};

class JsPeer
{
public:
    // Starts `node <script> args...` in peerDir (peer.mjs unless another of the js peers is
    // named). Check Started() before use.
    JsPeer(const std::string& peerDir, const std::vector<std::string>& args, const std::string& script = "peer.mjs");
    // Any other program, started and read the same way (argv[0] looked up on PATH): the headless
    // node, say.
    struct Program
    {
        std::vector<std::string> argv;
        std::string dir = ".";
    };
    explicit JsPeer(const Program& program);
    ~JsPeer();
    JsPeer(const JsPeer&) = delete;
    JsPeer& operator=(const JsPeer&) = delete;

    [[nodiscard]] bool Started() const { return pid_ > 0; }
    // Sends one command line.
    void Send(const std::string& line);
    // The next output line containing `needle`, skipping others, or nullopt after `limit`.
    [[nodiscard]] std::optional<std::string> WaitFor(const std::string& needle, std::chrono::milliseconds limit);
    // The oldest output line containing `needle`, or nullopt after `limit`. Unlike WaitFor it
    // keeps the lines it passes over, so later calls still find them: for tests where several
    // events arrive in any order. Do not mix with WaitFor on one peer.
    [[nodiscard]] std::optional<std::string> Take(const std::string& needle, std::chrono::milliseconds limit);
    // SIGTERM, then waits for the exit; returns the exit status (-1 if it had to be killed).
    int Stop();

private:
    void start(std::vector<std::string> argv, const std::string& dir);

    pid_t pid_ = -1;
    int in_ = -1;   // the child's stdin
    int out_ = -1;  // the child's stdout
    std::string buffer_;
    std::deque<std::string> backlog_;  // lines Take passed over
};

// The value of a string field in one JSON line ("addrs" gives the first array element); a test
// helper, not a JSON parser.
[[nodiscard]] std::string JsonField(const std::string& line, const std::string& name);

// The peer a js process announced in its "ready" line, from the first full address it lists.
[[nodiscard]] std::optional<p2p::PeerInfo> ReadyPeer(const std::string& readyLine);

}  // namespace testing_support
