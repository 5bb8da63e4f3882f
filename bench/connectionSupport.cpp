// Child processes, statistics, RSS and the table of the connection benchmarks.
#include "bench/connectionSupport.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace bench {

std::string JsDir()
{
#ifdef VAPLO_JS_DIR
    return VAPLO_JS_DIR;
#else
    return "tests/interop/js";
#endif
}

bool JsAvailable()
{
    // Profiling our side alone is easier without node processes in the way.
    if (const char* off = std::getenv("VAPLO_BENCH_NO_JS"); off && std::string(off) == "1") return false;
    return std::filesystem::exists(JsDir() + "/node_modules/libp2p") &&
           std::system("node --version >/dev/null 2>&1") == 0;
}

Child::Child(const std::vector<std::string>& argv)
{
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    pid_ = pid;
}

Child::~Child() { Stop(std::chrono::seconds(2)); }

void Child::Send(const std::string& line)
{
    const std::string text = line + "\n";
    if (in_ >= 0) (void)!write(in_, text.data(), text.size());
}

std::optional<nlohmann::json> Child::Next(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.is_object()) return j;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

void Child::Stop(std::chrono::milliseconds limit)
{
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(10000);
        }
        pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
}

std::vector<std::string> JsCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"node", "--expose-gc", JsDir() + "/bench.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace {

std::string denoBinary() { return JsDir() + "/node_modules/@deno/linux-x64-glibc/deno"; }

}  // namespace

bool DenoAvailable() { return JsAvailable() && access(denoBinary().c_str(), X_OK) == 0; }

std::vector<std::string> DenoCommand(const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {denoBinary(), "run", "-A", "--unstable-net", JsDir() + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> SelfCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

namespace {

// A "Key: N kB" field of a /proc file, in bytes; 0 when missing.
long procKiBField(const std::string& path, const std::string& key)
{
    std::ifstream f(path);
    std::string word;
    while (f >> word) {
        if (word == key) {
            long kib = 0;
            f >> kib;
            return kib * 1024;
        }
        std::string rest;
        std::getline(f, rest);
    }
    return 0;
}

std::string procDir(pid_t pid) { return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid); }

}  // namespace

long RssBytes(pid_t pid) { return procKiBField(procDir(pid) + "/status", "VmRSS:"); }

long PssBytes(pid_t pid) { return procKiBField(procDir(pid) + "/smaps_rollup", "Pss:"); }

void PinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

void PrintHeader(const std::string& title)
{
    std::printf("\n%s\n%-44s %14s %14s %9s %14s %9s\n", title.c_str(), "figure", "ours", "js-libp2p", "x js", "limit",
                "of limit");
}

void PrintRow(const Row& row)
{
    auto cell = [&](std::optional<double> v) {
        char buf[64];
        if (!v) return std::string("-");
        std::snprintf(buf, sizeof buf, "%.2f %s", *v, row.unit.c_str());
        return std::string(buf);
    };
    // "x js" reads as "times better than js": above 1 means ours wins; "of limit" is the share of
    // the physical limit reached.
    auto ratio = [&](std::optional<double> other) {
        char buf[32];
        if (!other || *other == 0 || row.ours == 0) return std::string("-");
        const double r = row.higherIsBetter ? row.ours / *other : *other / row.ours;
        std::snprintf(buf, sizeof buf, "%.2fx", r);
        return std::string(buf);
    };
    auto limitRatio = [&]() {
        char buf[32];
        if (!row.limit || *row.limit == 0) return std::string("-");
        const double r = row.higherIsBetter ? row.ours / *row.limit : *row.limit / row.ours;
        std::snprintf(buf, sizeof buf, "%.2f", r);
        return std::string(buf);
    };
    std::printf("%-44s %14s %14s %9s %14s %9s\n", row.name.c_str(), cell(row.ours).c_str(), cell(row.js).c_str(),
                ratio(row.js).c_str(), cell(row.limit).c_str(), limitRatio().c_str());
    std::fflush(stdout);
}

}  // namespace bench
