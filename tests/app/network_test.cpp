// The Gui with real nodes on loopback, offscreen: start, copy, connect, fail, stop, and two Guis
// in one process that see each other come and go.
#include "app/gui.hpp"
#include "core/node/address.hpp"
#include "tests/app/guiRun.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

namespace fs = std::filesystem;

namespace {

using guitest::RunGui;
using guitest::TempDir;

constexpr int WaitMs = 15000;  // dials on loopback take milliseconds; this is for loaded machines

std::string status(const app::Gui& gui) { return gui.statusTextLabel->text().toStdString(); }

// The message of the newest entry (which may span rows, or end in an empty one).
std::string lastMessage(const app::Gui& gui)
{
    const std::string& log = gui.logText;
    std::string entry = log.substr(log.rfind("\n[") + 1);
    entry.pop_back();
    return entry.substr(entry.find("] ") + 2);
}

std::string peerId(const app::Gui& gui) { return gui.node->ID().String(); }

// How many entries of gui's connections list name the peer.
std::size_t listed(const app::Gui& gui, const std::string& id)
{
    return static_cast<std::size_t>(std::count_if(gui.connections.begin(), gui.connections.end(),
                                                  [&](const auto& peer) { return peer->ID.String() == id; }));
}

void startNode(app::Gui& gui)
{
    QTest::mouseClick(gui.startBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!gui.progressbar->isVisible(), WaitMs);
    ASSERT_EQ(status(gui), "Started.") << lastMessage(gui);
}

void stopNode(app::Gui& gui)
{
    QTest::mouseClick(gui.startBtn, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(gui.startBtn->text().toStdString(), std::string("Start"), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!gui.progressbar->isVisible(), WaitMs);
}

// Pastes text and presses Connect; returns once the handler has ended.
void connectTo(app::Gui& gui, const std::string& text)
{
    gui.connText->setText(QString::fromStdString(text));
    ASSERT_TRUE(gui.connBtn->isEnabled());
    QTest::mouseClick(gui.connBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(gui.connText->isEnabled(), WaitMs);
}

TEST(Network, StartCopyStop)
{
    TempDir dir;
    RunGui({"nolocks"}, [](app::Gui& gui) {
        startNode(gui);
        // The entry shows an address without the peer ID; the connection string is that
        // address with it.
        const std::string message = lastMessage(gui);
        const std::string prefix = "Started. Your P2P node address: ";
        ASSERT_TRUE(message.starts_with(prefix)) << message;
        const std::string shown = message.substr(prefix.size());
        EXPECT_TRUE(shown.starts_with("/ip4/")) << shown;
        EXPECT_EQ(shown.find("/p2p/"), std::string::npos) << shown;
        EXPECT_EQ(gui.address, shown + "/p2p/" + peerId(gui));
        const p2p::Result<std::vector<p2p::Multiaddr>> full = node::GetAddress(gui.node);
        ASSERT_TRUE(full.has_value());
        EXPECT_EQ(full->back().String(), gui.address);

        QTest::mouseClick(gui.copyBtn, Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), gui.address);
        EXPECT_TRUE(gui.tabs->isTabEnabled(1));
        EXPECT_TRUE(gui.connText->isEnabled());

        const node::Handle host = gui.node;
        QTest::keyClicks(gui.connText, "half typed");
        stopNode(gui);
        EXPECT_EQ(status(gui), "Stopped.");
        EXPECT_TRUE(host->Closed());
        EXPECT_EQ(gui.node, nullptr);
        EXPECT_TRUE(gui.connText->text().isEmpty());
        EXPECT_FALSE(gui.connText->isEnabled());
        EXPECT_FALSE(gui.connBtn->isEnabled());
        EXPECT_FALSE(gui.copyBtn->isEnabled());

        // A second start makes a new host with a new identity.
        const std::string before = gui.address;
        startNode(gui);
        EXPECT_NE(gui.address, before);
        EXPECT_NE(gui.node, host);
    });
}

// Two Guis in one process: B connects to A, both list each other; a failed connect leaves B's
// form filled; connecting again adds rows; A stopping takes itself off B's table.
TEST(Network, TwoGuis)
{
    TempDir dir;
    RunGui({"nolocks"}, [](app::Gui& a) {
        app::Gui b(guitest::RunningArgc(), guitest::RunningArgv());
        ASSERT_TRUE(b.Open());
        // Closed on every way out, so no network thread outlives b.
        struct Closer
        {
            app::Gui& gui;
            ~Closer() { gui.Close(); }
        } closer{b};
        b.window->show();
        startNode(a);
        startNode(b);
        const std::string idA = peerId(a);
        const std::string idB = peerId(b);

        connectTo(b, a.address);
        EXPECT_TRUE(b.connText->text().isEmpty());
        EXPECT_FALSE(b.connBtn->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(listed(a, idB), std::size_t{1}, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(listed(b, idA), std::size_t{1}, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(status(a), std::string("Connected. Peer(s): 1"), WaitMs);
        EXPECT_EQ(b.connectionsTable->model()->index(1, 1).data().toString().toStdString(), idA);
        EXPECT_EQ(b.connectionsTable->model()->index(1, 2).data().toString().toStdString(), "Connected");
        EXPECT_EQ(a.connectionsTable->model()->index(1, 1).data().toString().toStdString(), idB);
        // Both ends log the node lists they exchanged.
        QTRY_VERIFY_WITH_TIMEOUT(b.logText.find("Received ") != std::string::npos, WaitMs);
        EXPECT_NE(b.logText.find("Connecting to " + a.address + "..."), std::string::npos);
        EXPECT_NE(a.logText.find("Sended "), std::string::npos);

        // A refused port (and a peer that no one runs): the error shows, the text stays.
        const std::string unreachable = "/ip4/127.0.0.1/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
        connectTo(b, unreachable);
        EXPECT_EQ(status(b), "Error.");
        EXPECT_TRUE(lastMessage(b).starts_with("Error: ")) << lastMessage(b);
        EXPECT_EQ(b.connText->text().toStdString(), unreachable);
        EXPECT_TRUE(b.connBtn->isEnabled());
        EXPECT_FALSE(b.progressbar->isVisible());

        // Every connect opens another stream and adds a row at both ends.
        struct Case
        {
            std::size_t streams;
            int rows;
        };
        for (const Case c : {Case{13, 14}, Case{14, 15}, Case{20, 21}}) {
            SCOPED_TRACE(c.streams);
            while (listed(b, idA) < c.streams) {
                const std::size_t before = listed(b, idA);
                connectTo(b, a.address);
                ASSERT_TRUE(b.connText->text().isEmpty()) << lastMessage(b);
                QTRY_COMPARE_WITH_TIMEOUT(listed(b, idA), before + 1, WaitMs);
            }
            QTRY_COMPARE_WITH_TIMEOUT(listed(a, idB), c.streams, WaitMs);
            EXPECT_EQ(a.connectionsTable->model()->rowCount(), c.rows);
            EXPECT_EQ(b.connectionsTable->model()->rowCount(), c.rows);
            EXPECT_EQ(status(a), "Connected. Peer(s): " + std::to_string(c.streams));
        }

        // A stops: its rows leave B's table, each with "stream reset".
        stopNode(a);
        EXPECT_EQ(status(a) == "Stopped." || status(a) == "Error.", true) << status(a);
        QTRY_COMPARE_WITH_TIMEOUT(listed(b, idA), std::size_t{0}, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(listed(a, idB), std::size_t{0}, WaitMs);
        EXPECT_EQ(b.connectionsTable->model()->rowCount(), 14);
        EXPECT_NE(b.logText.find("] Error: stream reset\n"), std::string::npos);
        EXPECT_EQ(status(b), "Error.");

        // B closes as at Quit: its host ends.
        const node::Handle hostB = b.node;
        b.Close();
        EXPECT_TRUE(hostB->Closed());
        EXPECT_FALSE(fs::exists("vaplo.lock"));
    });
}

}  // namespace
