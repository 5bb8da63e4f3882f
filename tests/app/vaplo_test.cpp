// Tests the built program as a process: lock-file refusal, and SIGINT/SIGTERM ending with status 0.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr auto Deadline = std::chrono::seconds(30);
constexpr auto PollInterval = std::chrono::milliseconds(10);

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/vaplo-run-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Starts the program in dir, offscreen, with args after its name.
pid_t spawn(const fs::path& dir, const std::vector<std::string>& args)
{
    static const fs::path runtimeDir = [] {
        char pattern[] = "/tmp/vaplo-xdg-XXXXXX";
        return fs::path(::mkdtemp(pattern));
    }();
    std::vector<std::string> words = {VAPLO_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The wait status once pid has ended, or -1 when the deadline passes first (pid is then killed).
int waitExit(pid_t pid)
{
    const auto end = std::chrono::steady_clock::now() + Deadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(PollInterval);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// True once pid catches SIGTERM and SIGINT, i.e. the application set up its quit path.
bool waitSignalHandlers(pid_t pid)
{
    const auto end = std::chrono::steady_clock::now() + Deadline;
    const std::uint64_t wanted = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted)
                return true;
        std::this_thread::sleep_for(PollInterval);
    }
    return false;
}

TEST(Vaplo, RefusesWhileLockFileExists)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no argument", {}},
        {"systray", {"systray"}},
        {"capitals", {"NOLOCKS"}},
        {"nolocks second", {"x", "nolocks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::ofstream(dir.path / "vaplo.lock") << "held";
        const int status = waitExit(spawn(dir.path, c.args));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(readFile(dir.path / "vaplo.lock"), "held");
    }
}

TEST(Vaplo, SignalsEndWithStatusZeroAndRemoveLock)
{
    struct Case
    {
        const char* name;
        bool lockBefore;
        std::vector<std::string> args;
        int signal;
    };
    const Case cases[] = {
        {"fresh start, SIGTERM", false, {}, SIGTERM},
        {"fresh start, SIGINT", false, {}, SIGINT},
        {"systray, SIGTERM", false, {"systray"}, SIGTERM},
        {"stale lock, nolocks, SIGINT", true, {"nolocks"}, SIGINT},
        {"stale lock, nolocks systray, SIGTERM", true, {"nolocks", "systray"}, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.lockBefore) std::ofstream(dir.path / "vaplo.lock") << "stale content";
        const pid_t pid = spawn(dir.path, c.args);
        ASSERT_TRUE(waitSignalHandlers(pid));
        EXPECT_EQ(readFile(dir.path / "vaplo.lock"), "1");
        ::kill(pid, c.signal);
        const int status = waitExit(pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(fs::exists(dir.path / "vaplo.lock"));
    }
}

// A signal sent the moment the lock file holds "1" (when a script sees the program as running)
// still ends it with status 0 and removes the lock: it must not find the default action in place.
TEST(Vaplo, SignalRightAfterLockEndsCleanly)
{
    for (const int signal : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const pid_t pid = spawn(dir.path, {});
        const auto end = std::chrono::steady_clock::now() + Deadline;
        while (readFile(dir.path / "vaplo.lock") != "1" && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(pid, signal);
        const int status = waitExit(pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(fs::exists(dir.path / "vaplo.lock"));
    }
}

// Two working directories, two lock files: both instances run side by side.
TEST(Vaplo, InstancesInDifferentDirectories)
{
    TempDir a;
    TempDir b;
    const pid_t first = spawn(a.path, {});
    const pid_t second = spawn(b.path, {});
    ASSERT_TRUE(waitSignalHandlers(first));
    ASSERT_TRUE(waitSignalHandlers(second));
    ::kill(first, SIGTERM);
    ::kill(second, SIGTERM);
    EXPECT_EQ(waitExit(first), 0);
    EXPECT_EQ(waitExit(second), 0);
}

// A lock file that cannot be created does not stop the start.
TEST(Vaplo, RunsWithoutLockFile)
{
    TempDir dir;
    fs::create_symlink("missing/vaplo.lock", dir.path / "vaplo.lock");
    const pid_t pid = spawn(dir.path, {});
    ASSERT_TRUE(waitSignalHandlers(pid));
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
    ::kill(pid, SIGTERM);
    const int status = waitExit(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
