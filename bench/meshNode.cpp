/*
 * Runs one mesh peer as a child process and follows it through a non-blocking pipe on its stdout.
 * The constructor forks and execs the program; Pump drains the pipe into buffer_, cuts it at line
 * feeds and passes each whole line to the parser that kind_ selects, which updates the connection
 * string, the connected flag and the stream counts. Those values change only while Pump runs, so a
 * caller has to keep pumping to see progress. PumpUntil does this for a whole mesh on the calling
 * thread, polling the pipes between checks of its condition.
 */
#include "bench/meshNode.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/connectionSupport.hpp"

namespace bench {

namespace {

std::vector<std::string> command(MeshKind kind, const std::string& connectTo)
{
    std::vector<std::string> argv;
    if (kind == MeshKind::Ours) {
        argv = {VAPLO_NODE_BINARY};
        if (!connectTo.empty()) argv.push_back(connectTo);
    } else {
        argv = {"node", JsDir() + "/dnn-peer.mjs"};
        if (!connectTo.empty()) argv.insert(argv.end(), {"--connect", connectTo});
    }
    return argv;
}

}  // namespace

MeshNode::MeshNode(MeshKind kind, const std::string& connectTo) : kind_(kind)
{
    int out[2];
    // Close-on-exec keeps this pipe out of nodes started later; dup2 clears the flag on the copy,
    // so the child's stdout survives the exec. On failure pid_ stays -1 and Started() is false.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::vector<std::string> argv = command(kind, connectTo);
    // The pointers refer to argv's strings, which must live until execvp. Everything is built
    // before the fork, so the child allocates nothing.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // stdin and stderr to /dev/null: the js peer keeps serving once its stdin ends.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit skips the parent's exit handlers and buffered
        // output copied by the fork.
        _exit(127);
    }
    // While the parent held a write end, read would not report the end of stdout after the child
    // exits.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return;
    }
    out_ = out[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    pid_ = pid;
}

MeshNode::~MeshNode()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Up to 500 waits of 10 ms, about 5 s. Once the loop has reaped the child, the next
        // waitpid returns -1 rather than 0, so SIGKILL is not sent to a reused pid.
        for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (out_ >= 0) close(out_);
}

bool MeshNode::Pump()
{
    if (out_ < 0) return false;
    char buf[65536];
    while (true) {
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n == 0) {
            close(out_);
            out_ = -1;
            return false;
        }
        // EAGAIN means the pipe is drained for now, so the node still counts as running.
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        buffer_.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // With "ab\ncd" buffered, "ab" is taken and "cd" waits for its line feed. The views point
        // into buffer_, hence the erase only after the loop.
        for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n', start)) {
            takeLine(std::string_view(buffer_).substr(start, nl - start));
            start = nl + 1;
        }
        buffer_.erase(0, start);
    }
}

std::size_t MeshNode::LivePeers() const
{
    std::size_t n = 0;
    // A peer whose streams have all closed keeps its entry at zero, so the map's size would
    // overcount.
    for (const auto& [peer, open] : streams_)
        if (open > 0) ++n;
    return n;
}

void MeshNode::takeLine(std::string_view line)
{
    if (kind_ == MeshKind::Ours)
        takeOurs(line);
    else
        takeJs(line);
}

// Plain lines and activity log entries: "Connection string: …", "Connected: …",
// "[time] Peer added: <id> <address>", "[time] Peer removed: <id>".
void MeshNode::takeOurs(std::string_view line)
{
    constexpr std::string_view connection = "Connection string: ", connected = "Connected: ";
    constexpr std::string_view added = "] Peer added: ", removed = "] Peer removed: ";
    if (line.starts_with(connection)) {
        connectionString_ = line.substr(connection.size());
    } else if (line.starts_with(connected)) {
        connected_ = true;
    } else if (auto at = line.find(added); at != std::string_view::npos) {
        auto id = line.substr(at + added.size());
        ++streams_[std::string(id.substr(0, id.find(' ')))];
    } else if (auto gone = line.find(removed); gone != std::string_view::npos) {
        --streams_[std::string(line.substr(gone + removed.size()))];
    }
}

// JSON events: ready (with the connection string), connected, add, remove.
void MeshNode::takeJs(std::string_view line)
{
    // With exceptions off, a line that is not JSON comes back discarded and is ignored.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("event")) return;
    const std::string event = j.value("event", "");
    if (event == "ready" && j.contains("addrs") && j["addrs"].is_array() && !j["addrs"].empty())
        connectionString_ = j["addrs"][0].get<std::string>();
    else if (event == "connected")
        connected_ = true;
    else if (event == "add")
        ++streams_[j.value("peer", "")];
    else if (event == "remove")
        --streams_[j.value("peer", "")];
}

bool PumpUntil(Mesh& mesh, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> fds;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero limit.
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        fds.clear();
        for (const auto& node : mesh)
            if (node->OutputFd() >= 0) fds.push_back({node->OutputFd(), POLLIN, 0});
        // Short waits keep the deadline honest when nothing is written.
        (void)poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 100)));
        // Every node is pumped whatever poll reported; the reads do not block, and a node whose
        // stdout has ended returns at once.
        for (const auto& node : mesh) node->Pump();
    }
    return true;
}

}  // namespace bench
