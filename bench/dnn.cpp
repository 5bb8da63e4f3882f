// DNN line codec: encoding and decoding a 1,000-node list, the size of a large mesh's node list.
#include <benchmark/benchmark.h>

#include <string>

#include "core/protocol/dnn/message.hpp"
#include "core/protocol/dnn/nodeList.hpp"
#include "p2p/identity/keys.hpp"
#include "p2p/identity/peerId.hpp"

namespace {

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

void decodeLine(benchmark::State& state)
{
    const std::string line = dnn::EncodeMessageLine({std::string(dnn::NodeListType), dnn::EncodeNodeList(list1000())});
    for (auto _ : state) {
        auto received = dnn::DecodeLine(line);
        if (!received) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(line.size() * state.iterations()));
    state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(decodeLine)->Unit(benchmark::kMicrosecond);

}  // namespace
