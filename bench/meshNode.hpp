// One member of a benchmark mesh in a child process, ours (vaplo-node) or js (dnn-peer.mjs),
// followed through its stdout: its connection string, when its connect returned, and the peers
// it holds a DNN stream with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum class MeshKind
{
    Ours,
    Js
};

class MeshNode
{
public:
    // Starts the node; with a non-empty connectTo it joins through that connection string.
    MeshNode(MeshKind kind, const std::string& connectTo);
    // SIGTERM, then SIGKILL if it has not ended within a few seconds.
    ~MeshNode();
    MeshNode(const MeshNode&) = delete;
    MeshNode& operator=(const MeshNode&) = delete;

    [[nodiscard]] bool Started() const { return pid_ > 0; }
    [[nodiscard]] pid_t Pid() const { return pid_; }
    [[nodiscard]] int OutputFd() const { return out_; }
    // Reads what stdout holds now and takes in its whole lines; false once stdout has ended.
    bool Pump();

    [[nodiscard]] const std::string& ConnectionString() const { return connectionString_; }
    [[nodiscard]] bool Connected() const { return connected_; }
    // Distinct peers with at least one DNN stream open.
    [[nodiscard]] std::size_t LivePeers() const;

private:
    void takeLine(std::string_view line);
    void takeOurs(std::string_view line);
    void takeJs(std::string_view line);

    MeshKind kind_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string connectionString_;
    bool connected_ = false;
    std::map<std::string, int, std::less<>> streams_;  // peer ID -> DNN streams open
};

using Mesh = std::vector<std::unique_ptr<MeshNode>>;

// Takes in every node's output until `done` holds or `limit` passes; false on the limit.
bool PumpUntil(Mesh& mesh, const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace bench
