// Shared pieces of the connection benchmarks: child processes driven by JSON lines (the js side
// and our own second process), statistics, resident memory, and the printed table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

// Where tests/interop/js/bench.mjs and its node_modules live (set by the build).
[[nodiscard]] std::string JsDir();
// Whether node and the js packages are there (and VAPLO_BENCH_NO_JS is not 1); the js columns
// are skipped otherwise.
[[nodiscard]] bool JsAvailable();

// A child process with its stdin and stdout on pipes; killed on destruction if still running.
class Child
{
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] bool Started() const { return pid_ > 0; }
    [[nodiscard]] pid_t Pid() const { return pid_; }
    void Send(const std::string& line);
    // The next stdout line that parses as a JSON object, or nullopt after `limit` or at EOF.
    [[nodiscard]] std::optional<nlohmann::json> Next(std::chrono::milliseconds limit);
    // Closes stdin and waits up to `limit` for the exit, then kills.
    void Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// `node --expose-gc bench.mjs args...`.
[[nodiscard]] std::vector<std::string> JsCommand(const std::vector<std::string>& args);
// The WebTransport peers run under Deno, whose binary npm put in node_modules:
// `deno run -A --unstable-net <script> args...`.
[[nodiscard]] bool DenoAvailable();
[[nodiscard]] std::vector<std::string> DenoCommand(const std::string& script, const std::vector<std::string>& args);
// This program again, with `args` (for our side's second process).
[[nodiscard]] std::vector<std::string> SelfCommand(const std::vector<std::string>& args);

[[nodiscard]] double Median(std::vector<double> v);
[[nodiscard]] double Percentile(std::vector<double> v, double p);

// Resident set size of a process (0 = this one), from /proc.
[[nodiscard]] long RssBytes(pid_t pid = 0);
// Proportional set size: resident pages, each shared page split among the processes that map
// it, so a sum over processes counts shared library code once.
[[nodiscard]] long PssBytes(pid_t pid = 0);

// Pins the calling thread to one CPU.
void PinToCpu(int cpu);

// One printed row: the figure, ours, js and the physical limit where there is one; the ratios
// follow from them. `higherIsBetter` decides which way the ratios read.
struct Row
{
    std::string name;
    std::string unit;
    double ours = 0;
    std::optional<double> js;
    std::optional<double> limit;
    bool higherIsBetter = true;
};
void PrintHeader(const std::string& title);
void PrintRow(const Row& row);

}  // namespace bench
