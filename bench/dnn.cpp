// DNN line codec: encoding and decoding a 1,000-node list, the size of a large mesh's node list.
// Decoding prints its MB/s per CPU second (wall_MB/s beside it) and its share of the goal of
// 150 MB/s per CPU second: a goal set for this input, not a limit measured in the run. CPU time
// is the figure to judge by, since the machines running it are shared.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>

#include "core/protocol/dnn/message.hpp"
#include "core/protocol/dnn/nodeList.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"

namespace {

// Decoding's goal: a 1,000-node list (about 108 kB) in well under a millisecond.
constexpr double decodeGoalBytesPerSecond = 150e6;

dnn::NodeList makeList(std::size_t count)
{
    dnn::NodeList list;
    for (std::size_t i = 0; i < count; ++i) {
        auto key = p2p::PrivateKey::Generate();
        auto id = p2p::PeerId::FromPublicKey(key->GetPublic());
        list.Nodes.push_back({"/ip4/10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".7/tcp/" +
                                  std::to_string(40000 + i),
                              *id});
    }
    return list;
}

const dnn::NodeList& list1000()
{
    static const dnn::NodeList list = makeList(1000);
    return list;
}

void encodeLine(benchmark::State& state)
{
    const dnn::NodeList& list = list1000();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string line = dnn::EncodeMessageLine({std::string(dnn::NodeListType), dnn::EncodeNodeList(list)});
        bytes += line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(encodeLine)->Unit(benchmark::kMicrosecond);

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void decodeLine(benchmark::State& state)
{
    const std::string line = dnn::EncodeMessageLine({std::string(dnn::NodeListType), dnn::EncodeNodeList(list1000())});
    const double cpuStart = threadCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto received = dnn::DecodeLine(line);
        if (!received) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(received);
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const auto bytes = static_cast<double>(line.size() * state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["line_bytes"] = static_cast<double>(line.size());
    state.counters["MB/s"] = bytes / cpu / 1e6;
    state.counters["wall_MB/s"] = bytes / wall / 1e6;
    state.counters["goal_MB/s"] = decodeGoalBytesPerSecond / 1e6;
    state.counters["of_goal"] = bytes / cpu / decodeGoalBytesPerSecond;
}
BENCHMARK(decodeLine)->Unit(benchmark::kMicrosecond);

}  // namespace
