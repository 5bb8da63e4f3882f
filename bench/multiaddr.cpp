// Multiaddress and peer ID codecs: the text work done for every dial and every node-list entry.
#include <benchmark/benchmark.h>

#include "p2p/multiaddr/multiaddr.hpp"

namespace {

constexpr std::string_view fullAddress =
    "/ip4/198.51.100.7/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

void parseText(benchmark::State& state)
{
    // DoNotOptimize keeps the compiler from dropping a parse whose result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(p2p::Multiaddr::Parse(fullAddress));
}
BENCHMARK(parseText);

void printText(benchmark::State& state)
{
    // Parsed once outside the loop, so the timing covers String() alone. The result is
    // dereferenced unchecked, which relies on fullAddress being valid.
    const p2p::Multiaddr a = *p2p::Multiaddr::Parse(fullAddress);
    for (auto _ : state) benchmark::DoNotOptimize(a.String());
}
BENCHMARK(printText);

void decodeBinary(benchmark::State& state)
{
    // The binary input is derived from the text sample, so both decoders work on the same address.
    const std::vector<std::uint8_t> bytes = p2p::Multiaddr::Parse(fullAddress)->Bytes();
    for (auto _ : state) benchmark::DoNotOptimize(p2p::Multiaddr::FromBytes(bytes));
}
BENCHMARK(decodeBinary);

void parsePeerId(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(p2p::PeerId::Parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"));
}
BENCHMARK(parsePeerId);

}  // namespace
