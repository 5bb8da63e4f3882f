// Test support: the js-libp2p child process.
#include "tests/support/jsPeer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testing_support {

JsPeer::JsPeer(const std::string& peerDir, const std::vector<std::string>& args, const std::string& script)
{
    std::vector<std::string> argv{"node", peerDir + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    start(std::move(argv), peerDir);
}

JsPeer::JsPeer(const Program& program) { start(program.argv, program.dir); }

void JsPeer::start(std::vector<std::string> argv, const std::string& dir)
{
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        if (chdir(dir.c_str()) == 0) execvp(cargs[0], cargs.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (pid_ < 0) {
        close(in_);
        close(out_);
        in_ = out_ = -1;
    }
}

JsPeer::~JsPeer() { Stop(); }

void JsPeer::Send(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        const ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> JsPeer::WaitFor(const std::string& needle, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.find(needle) != std::string::npos) return line;
        }
        if (out_ < 0) return std::nullopt;
        // Poll at least once, even when the limit has run out: a short limit still reads what
        // is already there.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
            if (left.count() <= 0) return std::nullopt;
            continue;
        }
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> JsPeer::Take(const std::string& needle, std::chrono::milliseconds limit)
{
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
        if (it->find(needle) == std::string::npos) continue;
        std::string line = std::move(*it);
        backlog_.erase(it);
        return line;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Every line matches "": the next one, whatever it is.
        auto line = WaitFor("", std::max(left, std::chrono::milliseconds(0)));
        if (!line) return std::nullopt;
        if (line->find(needle) != std::string::npos) return line;
        backlog_.push_back(std::move(*line));
    }
}

int JsPeer::Stop()
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    int result = -1;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        usleep(50 * 1000);
    }
    if (result == -1 && waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    return result;
}

std::string JsonField(const std::string& line, const std::string& name)
{
    const std::string key = "\"" + name + "\":";
    auto at = line.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    if (at < line.size() && line[at] == '[') ++at;
    if (at >= line.size() || line[at] != '"') return {};
    const auto end = line.find('"', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
}

std::optional<p2p::PeerInfo> ReadyPeer(const std::string& readyLine)
{
    auto full = p2p::Multiaddr::Parse(JsonField(readyLine, "addrs"));
    if (!full) return std::nullopt;
    auto info = p2p::PeerInfoFromP2pAddr(*full);
    if (!info) return std::nullopt;
    return *info;
}

}  // namespace testing_support
