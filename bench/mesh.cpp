// Mesh convergence: N nodes, each its own process, node i given only node 0's connection string
// and started once node i-1's connect has returned. Measures the time from the first connect
// until every node has a DNN stream with every other, and the memory of all nodes then (RSS, and
// PSS, which counts the library code the processes share once); ours (vaplo-node) and js-libp2p DNN peers (dnn-peer.mjs) side by side in one run.
// Then, without a target, all nodes joining node 0 at the same moment: how many of the
// N(N-1) directed pairs hold a stream once the mesh has stopped changing.
//
// Usage: bench_mesh [N...]   (default 10 50 100; VAPLO_BENCH_NO_JS=1 leaves js out)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/connectionSupport.hpp"
#include "bench/meshNode.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Mesh;
using bench::MeshKind;
using bench::MeshNode;
using Clock = std::chrono::steady_clock;

constexpr auto StartLimit = 60s;    // one node up and its connect returned
constexpr auto MeshLimit = 600s;    // the whole mesh complete
constexpr auto SettledAfter = 10s;  // all-at-once: no change for this long ends the wait
constexpr std::size_t AllAtOnceNodes = 20;

const char* name(MeshKind kind) { return kind == MeshKind::Ours ? "ours" : "js-libp2p"; }

std::size_t directedPairs(const Mesh& mesh)
{
    std::size_t n = 0;
    for (const auto& node : mesh) n += node->LivePeers();
    return n;
}

struct Memory
{
    double rssMiB = 0;
    double pssMiB = 0;
};

Memory totalMemory(const Mesh& mesh)
{
    long rss = 0, pss = 0;
    for (const auto& node : mesh) {
        rss += bench::RssBytes(node->Pid());
        pss += bench::PssBytes(node->Pid());
    }
    constexpr double MiB = 1024.0 * 1024.0;
    return {static_cast<double>(rss) / MiB, static_cast<double>(pss) / MiB};
}

// Node 0, up and with its connection string known; nothing when it did not start.
std::optional<std::string> startFirst(Mesh& mesh, MeshKind kind)
{
    mesh.push_back(std::make_unique<MeshNode>(kind, ""));
    MeshNode& first = *mesh.back();
    if (!first.Started() || !bench::PumpUntil(
                                mesh, [&] { return !first.ConnectionString().empty(); }, StartLimit))
        return std::nullopt;
    return first.ConnectionString();
}

struct Convergence
{
    double seconds = 0;  // from the first connect to the full mesh
    Memory memory;       // all nodes together, at the full mesh
};

std::optional<Convergence> oneByOne(MeshKind kind, std::size_t n)
{
    Mesh mesh;
    auto connectionString = startFirst(mesh, kind);
    if (!connectionString) {
        std::fprintf(stderr, "%s: node 0 did not start\n", name(kind));
        return std::nullopt;
    }
    const auto start = Clock::now();
    for (std::size_t i = 1; i < n; ++i) {
        mesh.push_back(std::make_unique<MeshNode>(kind, *connectionString));
        MeshNode& node = *mesh.back();
        if (!node.Started() || !bench::PumpUntil(
                                   mesh, [&] { return node.Connected(); }, StartLimit)) {
            std::fprintf(stderr, "%s: node %zu did not connect\n", name(kind), i);
            return std::nullopt;
        }
    }
    const std::size_t full = n * (n - 1);
    if (!bench::PumpUntil(
            mesh, [&] { return directedPairs(mesh) >= full; }, MeshLimit)) {
        std::fprintf(stderr, "%s: %zu of %zu directed pairs after %lld s\n", name(kind), directedPairs(mesh), full,
                     static_cast<long long>(MeshLimit.count()));
        return std::nullopt;
    }
    Convergence c;
    c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    c.memory = totalMemory(mesh);
    return c;
}

// Directed pairs with a stream once nothing has changed for SettledAfter.
std::optional<std::size_t> allAtOnce(MeshKind kind, std::size_t n)
{
    Mesh mesh;
    auto connectionString = startFirst(mesh, kind);
    if (!connectionString) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) mesh.push_back(std::make_unique<MeshNode>(kind, *connectionString));
    // Slow starters (js on a busy machine) would look settled: the wait starts once all connected.
    (void)bench::PumpUntil(
        mesh,
        [&] {
            for (std::size_t i = 1; i < mesh.size(); ++i)
                if (!mesh[i]->Connected()) return false;
            return true;
        },
        MeshLimit);
    std::size_t last = directedPairs(mesh);
    auto changed = Clock::now();
    (void)bench::PumpUntil(
        mesh,
        [&] {
            const std::size_t now = directedPairs(mesh);
            if (now != last) {
                last = now;
                changed = Clock::now();
            }
            return now == n * (n - 1) || Clock::now() - changed > SettledAfter;
        },
        MeshLimit);
    return last;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
    if (sizes.empty()) sizes = {10, 50, 100};
    const bool js = bench::JsAvailable();
    if (!js) std::printf("js-libp2p not available: its columns are left empty\n");

    bench::PrintHeader("Mesh convergence, node i joining through node 0 after node i-1's connect returned");
    for (std::size_t n : sizes) {
        if (n < 2) continue;
        auto ours = oneByOne(MeshKind::Ours, n);
        auto theirs = js ? oneByOne(MeshKind::Js, n) : std::nullopt;
        if (!ours) continue;
        const std::string label = "N=" + std::to_string(n) + " ";
        bench::PrintRow({label + "time to full mesh", "s", ours->seconds,
                         theirs ? std::optional(theirs->seconds) : std::nullopt, std::nullopt, false});
        auto perNode = [n](const std::optional<Convergence>& c, double Memory::*figure) -> std::optional<double> {
            if (!c) return std::nullopt;
            return c->memory.*figure / static_cast<double>(n);
        };
        bench::PrintRow({label + "RSS per node at full mesh", "MiB", *perNode(ours, &Memory::rssMiB),
                         perNode(theirs, &Memory::rssMiB), std::nullopt, false});
        bench::PrintRow({label + "PSS per node at full mesh", "MiB", *perNode(ours, &Memory::pssMiB),
                         perNode(theirs, &Memory::pssMiB), std::nullopt, false});
    }

    std::printf("\nAll %zu nodes joining node 0 at once (no target): directed pairs with a stream, of %zu\n",
                AllAtOnceNodes, AllAtOnceNodes * (AllAtOnceNodes - 1));
    for (MeshKind kind : {MeshKind::Ours, MeshKind::Js}) {
        if (kind == MeshKind::Js && !js) continue;
        auto pairs = allAtOnce(kind, AllAtOnceNodes);
        std::printf("%-10s %s\n", name(kind), pairs ? std::to_string(*pairs).c_str() : "did not start");
    }
    return 0;
}
