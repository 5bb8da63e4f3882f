// Test support: a network namespace made for one test, set up with ip(8) and deleted however the
// test ends, and a way to run code inside it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace hosttest {

// Names start with this, then the process ID, so a later run can tell its leftovers from those
// of a run still going.
inline constexpr std::string_view NetnsPrefix = "vaplotest-";

inline bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Deletes namespaces left by earlier test processes that are gone (killed midway).
inline void SweepStaleNetns()
{
    std::unique_ptr<FILE, int (*)(FILE*)> list(::popen("ip netns list 2>/dev/null", "r"), ::pclose);
    if (!list) return;
    char line[256];
    while (std::fgets(line, sizeof line, list.get()) != nullptr) {
        std::string name(line);
        name = name.substr(0, name.find_first_of(" \n"));
        if (!name.starts_with(NetnsPrefix)) continue;
        const std::string rest = name.substr(NetnsPrefix.size());
        const int pid = std::atoi(rest.c_str());
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0) RunQuiet("ip netns del " + name);
    }
}

class Netns
{
public:
    // A new namespace, or none with the reason in `why` (not root, no ip(8), no namespaces).
    static std::unique_ptr<Netns> Make(const std::string& tag, std::string* why)
    {
        if (::geteuid() != 0) {
            *why = "network namespaces need root";
            return nullptr;
        }
        SweepStaleNetns();
        static std::atomic<int> counter = 0;
        const std::string name =
            std::string(NetnsPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + tag;
        if (!RunQuiet("ip netns add " + name)) {
            *why = "'ip netns add' failed (no ip(8) or no permission to make network namespaces)";
            return nullptr;
        }
        return std::unique_ptr<Netns>(new Netns(name));
    }
    ~Netns() { RunQuiet("ip netns del " + name_); }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    [[nodiscard]] const std::string& Name() const { return name_; }

    // Runs "ip -n <name> <args>" for each line of `script`; the first failing line, or empty.
    [[nodiscard]] std::string Ip(const std::string& script) const
    {
        std::istringstream lines(script);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find_first_not_of(' ') == std::string::npos) continue;
            if (!RunQuiet("ip -n " + name_ + " " + line)) return line;
        }
        return {};
    }

    // Runs f on a thread that entered the namespace; threads that f starts are inside too, and
    // so are the sockets they open. False when the namespace could not be entered.
    template <typename F>
    [[nodiscard]] bool Within(F f) const
    {
        bool entered = false;
        std::thread t([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) f();
        });
        t.join();
        return entered;
    }

private:
    explicit Netns(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace hosttest
