// The reachability verdict over sequences of answers: how many servers must agree, that each
// server counts once, what does not count, and how a verdict turns.
#include "p2p/protocol/autonat/verdict.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/identity/keys.hpp"

namespace p2p::autonat {
namespace {

// One step: server `server` answers `status` (dialled back at `addr` for OK), or, with no
// status, our addresses changed; then the verdict is `want`.
struct Step
{
    int server;
    std::optional<Status> status;
    Reachability want;
    std::string addr = "/ip4/44.0.0.2/tcp/4001";
};

PeerId server(int n)
{
    static std::vector<PeerId> ids;
    while (static_cast<int>(ids.size()) <= n)
        ids.push_back(*PeerId::FromPublicKey(PrivateKey::Generate()->GetPublic()));
    return ids[static_cast<std::size_t>(n)];
}

TEST(AutonatVerdict, AnswersAddUp)
{
    constexpr auto U = Reachability::Unknown, Pub = Reachability::Public, Priv = Reachability::Private;
    constexpr auto Ok = Status::Ok, Err = Status::DialError, Refused = Status::DialRefused;
    const std::optional<Status> changed;  // our addresses changed
    struct Case
    {
        std::string_view name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"three OKs are not enough, the fourth server decides", {{0, Ok, U}, {1, Ok, U}, {2, Ok, U}, {3, Ok, Pub}}},
        {"four dial errors make it private", {{0, Err, U}, {1, Err, U}, {2, Err, U}, {3, Err, Priv}}},
        {"one server asked again counts once", {{0, Ok, U}, {0, Ok, U}, {0, Ok, U}, {0, Ok, U}, {0, Ok, U}}},
        {"refusals and bad requests do not count",
         {{0, Ok, U},
          {1, Ok, U},
          {2, Ok, U},
          {3, Refused, U},
          {4, Status::BadRequest, U},
          {5, Status::InternalError, U},
          {6, Ok, Pub}}},
        {"a refusal leaves the server's earlier answer standing",
         {{0, Ok, U},
          {1, Ok, U},
          {2, Ok, U},
          {3, Ok, Pub},
          {3, Refused, Pub},
          {0, Err, Pub},
          {1, Err, Pub},
          {2, Err, Pub},
          {4, Err, Priv}}},
        {"a server's new answer replaces its old one",
         {{0, Ok, U},
          {1, Ok, U},
          {2, Ok, U},
          {3, Ok, Pub},
          {0, Err, Pub},
          {1, Err, Pub},
          {2, Err, Pub},
          {3, Err, Priv}}},
        {"mixed answers: the fourth agreeing server decides",
         {{0, Ok, U}, {1, Err, U}, {2, Ok, U}, {3, Err, U}, {4, Ok, U}, {5, Err, U}, {6, Ok, Pub}}},
        {"agreeing servers must outnumber the others: a tie leaves the verdict",
         {{0, Ok, U},
          {1, Ok, U},
          {2, Ok, U},
          {3, Ok, Pub},
          {4, Err, Pub},
          {5, Err, Pub},
          {6, Err, Pub},
          {7, Err, Pub},
          {8, Err, Priv}}},
        {"an OK at a private address does not count",
         {{0, Ok, U, "/ip4/192.168.1.20/tcp/4001"}, {1, Ok, U}, {2, Ok, U}, {3, Ok, U}, {4, Ok, Pub}}},
        {"an OK at loopback does not count",
         {{0, Ok, U, "/ip4/127.0.0.1/tcp/4001"}, {1, Ok, U}, {2, Ok, U}, {3, Ok, U}, {4, Ok, Pub}}},
        {"an OK without an address counts", {{0, Ok, U, ""}, {1, Ok, U, ""}, {2, Ok, U, ""}, {3, Ok, Pub, ""}}},
        {"after an address change the verdict stands until new answers move it",
         {{0, Ok, U},
          {1, Ok, U},
          {2, Ok, U},
          {3, Ok, Pub},
          {0, changed, Pub},
          {0, Err, Pub},
          {1, Err, Pub},
          {2, Err, Pub},
          {3, Err, Priv}}},
        {"answers before an address change are forgotten",
         {{0, Ok, U}, {1, Ok, U}, {2, Ok, U}, {0, changed, U}, {3, Ok, U}, {4, Ok, U}, {5, Ok, U}, {6, Ok, Pub}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict verdict;
        Reachability before = verdict.Current();
        EXPECT_EQ(before, Reachability::Unknown);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            bool changedNow = false;
            if (!s.status) {
                verdict.Forget();
            } else {
                DialResponse answer{.status = *s.status};
                if (!s.addr.empty()) answer.addr = *Multiaddr::Parse(s.addr);
                changedNow = verdict.Record(server(s.server), answer);
            }
            EXPECT_EQ(verdict.Current(), s.want);
            EXPECT_EQ(changedNow, s.want != before);
            before = verdict.Current();
        }
    }
}

}  // namespace
}  // namespace p2p::autonat
