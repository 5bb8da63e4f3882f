// Tests the Gui offscreen through the real Start: window, handlers, log, timestamps, lock file.
#include "app/gui.hpp"
#include "tests/app/guiRun.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include "p2p/base/format.hpp"

namespace fs = std::filesystem;

namespace {

using guitest::RunGui;
using guitest::TempDir;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::vector<std::string> fieldRows(const app::Gui& gui)
{
    std::vector<std::string> rows;
    for (QTextBlock b = gui.text->document()->begin(); b.isValid(); b = b.next())
        rows.push_back(b.text().toStdString());
    return rows;
}

int cursorRow(const app::Gui& gui) { return gui.text->textCursor().blockNumber(); }

// Whether row lies wholly inside the log field's viewport.
bool rowVisible(const app::Gui& gui, int row)
{
    const QRect rect = gui.text->cursorRect(QTextCursor(gui.text->document()->findBlockByNumber(row)));
    return rect.top() >= 0 && rect.bottom() < gui.text->viewport()->height();
}

std::size_t lineBreaks(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// "[Thu, 01 Jan 1970 00:00:00 UTC] " at the start of a log row.
const std::string stampPattern =
    R"(\[[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} ([A-Za-z]+|[+-]\d{4})\] )";

// The field must always show exactly logText, and its cursor the row after the last entry.
void expectFieldMatchesLog(const app::Gui& gui)
{
    EXPECT_EQ(gui.text->toPlainText().toStdString(), gui.logText);
    EXPECT_EQ(static_cast<std::size_t>(cursorRow(gui)), lineBreaks(gui.logText));
    EXPECT_EQ(gui.text->textCursor().positionInBlock(), 0);
}

TEST(Gui, FirstDisplay)
{
    TempDir dir;
    bool checked = false;
    RunGui({}, [&](app::Gui& gui) {
        checked = true;
        EXPECT_EQ(readFile("vaplo.lock"), "1");

        EXPECT_EQ(gui.window->windowTitle().toStdString(),
                  "VAPLO Application v" VAPLO_VERSION " build " + std::to_string(VAPLO_BUILD_NUMBER));
        EXPECT_TRUE(gui.window->isVisible());
        EXPECT_EQ(gui.window->size(), QSize(1024, 590));
        EXPECT_EQ(gui.window->minimumSize(), QSize(1024, 590));
        EXPECT_EQ(gui.window->maximumSize(), QSize(1024, 590));
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // Centred up to the frame, which the platform adds around the content.
        EXPECT_LE((gui.window->geometry().center() - screen.center()).manhattanLength(), 8)
            << gui.window->geometry().x() << "," << gui.window->geometry().y() << " in " << screen.width() << "x"
            << screen.height();
        const QSize iconSize = gui.window->windowIcon().availableSizes().value(0);
        EXPECT_EQ(iconSize, QSize(192, 192));
        EXPECT_EQ(QCoreApplication::applicationVersion().toStdString(), VAPLO_VERSION);
        EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), VAPLO_APP_ID);

        struct Button
        {
            const char* name;
            QPushButton* button;
            const char* text;
            bool enabled;
        };
        for (const Button& b : {Button{"start", gui.startBtn, "Start", true},
                                Button{"copy", gui.copyBtn, "Copy Connection String", false},
                                Button{"connect", gui.connBtn, "Connect", false}}) {
            SCOPED_TRACE(b.name);
            EXPECT_EQ(b.button->text().toStdString(), b.text);
            EXPECT_EQ(b.button->isEnabled(), b.enabled);
            EXPECT_TRUE(b.button->isVisible());
        }
        EXPECT_FALSE(gui.connText->isEnabled());
        EXPECT_TRUE(gui.connText->text().isEmpty());
        EXPECT_EQ(gui.connText->placeholderText().toStdString(), "Paste Connection String here...");
        auto* form = gui.connText->parentWidget()->findChild<QFormLayout*>();
        ASSERT_NE(form, nullptr);
        auto* label = qobject_cast<QLabel*>(form->labelForField(gui.connText));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), "Add new connection:");

        EXPECT_EQ(gui.tabs->count(), 2);
        EXPECT_EQ(gui.tabs->tabText(0).toStdString(), "P2P Node");
        EXPECT_EQ(gui.tabs->tabText(1).toStdString(), "Connections");
        EXPECT_EQ(gui.tabs->currentIndex(), 0);
        EXPECT_TRUE(gui.tabs->isTabEnabled(0));
        EXPECT_FALSE(gui.tabs->isTabEnabled(1));

        EXPECT_EQ(gui.statusTextLabel->text().toStdString(), "Ready.");
        EXPECT_TRUE(gui.statusTextLabel->isVisible());
        EXPECT_FALSE(gui.progressbar->isVisible());
        EXPECT_EQ(gui.progressbar->minimum(), 0);  // 0..0: indeterminate
        EXPECT_EQ(gui.progressbar->maximum(), 0);

        // The log field: no wrapping, not editable, at least 20 rows.
        EXPECT_EQ(gui.text->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_TRUE(gui.text->isReadOnly());
        EXPECT_EQ(gui.text->textInteractionFlags(), Qt::NoTextInteraction);
        const int rowHeight = std::max(gui.text->fontMetrics().lineSpacing(), gui.text->cursorRect().height());
        EXPECT_GE(gui.text->viewport()->height(), 20 * rowHeight);

        // Log: welcome row, start-up entry, empty row with the cursor on it.
        const std::vector<std::string> rows = fieldRows(gui);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0], "Welcome to VAPLO Application!");
        EXPECT_TRUE(std::regex_match(
            rows[1], std::regex(stampPattern + R"(Ready\. Start new VAPLO node with "Start" button\.)")))
            << rows[1];
        EXPECT_EQ(rows[2], "");
        EXPECT_EQ(cursorRow(gui), 2);
        expectFieldMatchesLog(gui);

        // The connections table: header row plus 13 empty rows, three columns.
        const QAbstractItemModel* model = gui.connectionsTable->model();
        EXPECT_EQ(model->rowCount(), 14);
        EXPECT_EQ(model->columnCount(), 3);
        const char* header[] = {"Address", "ID", "Status"};
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(model->index(0, c).data().toString().toStdString(), header[c]);
            EXPECT_EQ(model->index(13, c).data().toString().toStdString(), "");
        }
        EXPECT_EQ(gui.connectionsTable->columnWidth(0), 450);
        EXPECT_EQ(gui.connectionsTable->columnWidth(1), 450);
        EXPECT_EQ(gui.connectionsTable->columnWidth(2), 100);

        EXPECT_EQ(gui.node, nullptr);
        EXPECT_TRUE(gui.address.empty());
        EXPECT_TRUE(gui.connections.empty());
    });
    EXPECT_TRUE(checked);
    EXPECT_FALSE(fs::exists("vaplo.lock"));
}

TEST(Gui, DisabledTabCannotBeSelected)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        QTabBar* bar = gui.tabs->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
        EXPECT_EQ(gui.tabs->currentIndex(), 0);
        QTest::keyClick(gui.window.get(), Qt::Key_Tab, Qt::ControlModifier);
        EXPECT_EQ(gui.tabs->currentIndex(), 0);
        // Once enabled (by a running node) the same click selects it.
        gui.tabs->setTabEnabled(1, true);
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
        EXPECT_EQ(gui.tabs->currentIndex(), 1);
        EXPECT_EQ(gui.connectionsTable->parentWidget()->size(), gui.connectionsTable->size());
    });
}

TEST(Gui, ConnectEnabledOnlyWithTextAndNode)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        // The handler only asks whether node is set; a non-owning handle stands in for a host.
        static int hostStandIn = 0;
        const std::shared_ptr<p2p::Host> host(std::shared_ptr<int>(), reinterpret_cast<p2p::Host*>(&hostStandIn));
        struct Case
        {
            const char* name;
            bool node;
            const char* text;
            bool enabled;
        };
        const Case cases[] = {
            {"no node, text", false, "/ip4/1.2.3.4/tcp/1", false},
            {"node, text", true, "/ip4/1.2.3.4/tcp/1", true},
            {"node, spaces only", true, "   ", true},
            {"node, emptied", true, "", false},
            {"node, one character", true, "x", true},
            {"node cleared, emptied", false, "", false},
        };
        gui.connText->setEnabled(true);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            gui.node = c.node ? host : nullptr;
            gui.connText->clear();
            gui.connText->setText(c.text);
            EXPECT_EQ(gui.connBtn->isEnabled(), c.enabled);
        }
        // Typing goes through the same handler.
        gui.node = host;
        gui.connText->clear();
        QTest::keyClicks(gui.connText, "a");
        EXPECT_TRUE(gui.connBtn->isEnabled());
        QTest::keyClick(gui.connText, Qt::Key_Backspace);
        EXPECT_FALSE(gui.connBtn->isEnabled());
        gui.node = nullptr;
    });
}

TEST(Gui, CopyPutsAddressOnClipboard)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText("before");
        gui.copyBtn->setEnabled(true);
        QTest::mouseClick(gui.copyBtn, Qt::LeftButton);
        EXPECT_EQ(clipboard->text().toStdString(), "before");  // no address yet: nothing copied

        gui.address = "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWExample";
        QTest::mouseClick(gui.copyBtn, Qt::LeftButton);
        EXPECT_EQ(clipboard->text().toStdString(), gui.address);
        EXPECT_EQ(gui.statusTextLabel->text().toStdString(), "Ready.");
        EXPECT_EQ(lineBreaks(gui.logText), 2u);
    });
}

TEST(Gui, LogMessagesAreFormattedOnce)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        struct Case
        {
            const char* name;
            const char* format;
            p2p::FormatArgs args;
            const char* message;
        };
        const Case cases[] = {
            {"no verbs, no args", "plain text", {}, "plain text"},
            {"percent in a value", "Connecting to %v...", {"/ip4/%s%d%%/x"}, "Connecting to /ip4/%s%d%%/x..."},
            {"percent in a text", "%s %s", {"100%", "%v"}, "100% %v"},
            {"decimal", "Received %d bytes from %s: %s", {12, "a", "b"}, "Received 12 bytes from a: b"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string before = gui.logText;
            gui.LogInfo(c.format, c.args);
            ASSERT_EQ(gui.logText.compare(0, before.size(), before), 0);
            const std::string entry = gui.logText.substr(before.size());
            EXPECT_TRUE(std::regex_match(entry, std::regex(stampPattern + "(.*)\n")));
            EXPECT_EQ(entry.substr(entry.find("] ") + 2), std::string(c.message) + "\n");
            expectFieldMatchesLog(gui);
        }
        EXPECT_EQ(gui.statusTextLabel->text().toStdString(), "Ready.");  // LogInfo leaves it

        // A message ending in a line break leaves an empty row; the cursor counts every break.
        const std::size_t rows = lineBreaks(gui.logText);
        gui.LogInfo("Sended %d bytes to %s: %s", {5, "peer", "line\n"});
        EXPECT_EQ(lineBreaks(gui.logText), rows + 2);
        EXPECT_EQ(fieldRows(gui)[rows + 1], "");
        expectFieldMatchesLog(gui);
    });
}

TEST(Gui, LogErrorReportsOnStatusLine)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        gui.progressbar->show();
        gui.statusTextLabel->setText("Connecting...");
        const p2p::Error err = p2p::MakeError(p2p::Errc::Timeout, "dial: timed out\nsecond line 50%");
        const std::size_t rows = lineBreaks(gui.logText);

        std::thread network([&] { gui.LogError(err); });
        network.join();
        QCoreApplication::processEvents();

        EXPECT_EQ(gui.statusTextLabel->text().toStdString(), "Error.");
        EXPECT_FALSE(gui.progressbar->isVisible());
        const std::vector<std::string> lines = fieldRows(gui);
        ASSERT_EQ(lines.size(), rows + 3);
        EXPECT_TRUE(std::regex_match(lines[rows], std::regex(stampPattern + "Error: dial: timed out")));
        EXPECT_EQ(lines[rows + 1], "second line 50%");  // only the first row has a timestamp
        expectFieldMatchesLog(gui);
    });
}

// Many threads log at once while the GUI thread is busy: no entry is lost, each thread's entries
// keep their order, and a GUI-thread call made afterwards lands after all of them.
TEST(Gui, LogFromManyThreads)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        constexpr int threads = 8;
        constexpr int perThread = 250;
        std::atomic<int> ready = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                ++ready;
                while (ready < threads) {}
                for (int n = 0; n < perThread; ++n) gui.LogInfo("thread %d entry %d", {t, n});
            });
        for (std::thread& w : workers) w.join();
        gui.LogInfo("%s", {"last"});
        expectFieldMatchesLog(gui);

        std::vector<int> next(threads, 0);
        std::istringstream lines(gui.logText);
        std::string line;
        int seen = 0;
        std::string lastLine;
        const std::regex entry(stampPattern + R"(thread (\d+) entry (\d+))");
        while (std::getline(lines, line)) {
            lastLine = line;
            std::smatch m;
            if (!std::regex_match(line, m, entry)) continue;
            const int t = std::stoi(m[2]);
            EXPECT_EQ(std::stoi(m[3]), next[static_cast<std::size_t>(t)]) << line;
            ++next[static_cast<std::size_t>(t)];
            ++seen;
        }
        EXPECT_EQ(seen, threads * perThread);
        EXPECT_TRUE(lastLine.ends_with("] last")) << lastLine;

        // The queued hand-overs that arrive now find nothing left to do.
        const std::string before = gui.logText;
        QCoreApplication::processEvents();
        EXPECT_EQ(gui.logText, before);
        expectFieldMatchesLog(gui);
    });
}

// Threads log while the GUI thread keeps running its loop.
TEST(Gui, LogFromThreadsWhileLoopRuns)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        const std::size_t rows = lineBreaks(gui.logText);
        std::atomic<int> done = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back([&] {
                for (int n = 0; n < 100; ++n) gui.LogInfo("%d", {n});
                ++done;
            });
        while (done < 4 || lineBreaks(gui.logText) < rows + 400)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (std::thread& w : workers) w.join();
        EXPECT_EQ(lineBreaks(gui.logText), rows + 400);
        expectFieldMatchesLog(gui);
    });
}

TEST(Gui, LogScrollsNewestEntryIntoView)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        QScrollBar* vertical = gui.text->verticalScrollBar();
        QScrollBar* horizontal = gui.text->horizontalScrollBar();
        for (int n = 0; n < 60; ++n) gui.LogInfo("entry %d", {n});
        // A wide line does not wrap: the field scrolls sideways, and each append returns left.
        gui.LogInfo("%s", {std::string(2000, 'w')});
        EXPECT_EQ(gui.text->document()->blockCount(), static_cast<int>(lineBreaks(gui.logText)) + 1);
        EXPECT_GT(horizontal->maximum(), 0);
        horizontal->setValue(horizontal->maximum());
        vertical->setValue(0);  // the user scrolled to the top
        gui.LogInfo("entry %d", {60});
        EXPECT_EQ(horizontal->value(), 0);
        EXPECT_TRUE(rowVisible(gui, static_cast<int>(lineBreaks(gui.logText)) - 1));

        // An entry taller than the field shows its first row rather than its end.
        const int firstRow = static_cast<int>(lineBreaks(gui.logText));
        std::string tall;
        for (int n = 0; n < 60; ++n) tall += "row\n";
        gui.LogInfo("%s", {tall});
        EXPECT_TRUE(rowVisible(gui, firstRow));
        EXPECT_EQ(vertical->value(), firstRow);
        expectFieldMatchesLog(gui);
    });
}

// Past its bound the log drops its oldest rows, whole rows only, and the field follows logText.
// The test lowers the bound to stay quick; of the real bound it checks only the size.
TEST(Gui, LogDropsOldestRowsBeyondBound)
{
    static_assert(app::MaxLogBytes >= std::size_t{64} << 20 && app::TrimmedLogBytes < app::MaxLogBytes);
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        gui.maxLogBytes = std::size_t{4} << 20;
        gui.trimmedLogBytes = std::size_t{3} << 20;
        const std::string filler(10000, 'f');
        int n = 0;
        std::size_t logged = gui.logText.size();
        while (logged < gui.maxLogBytes + gui.maxLogBytes / 2) {
            gui.LogInfo("%d %s", {n++, filler});
            logged += filler.size() + 40;
        }
        EXPECT_LE(gui.logText.size(), gui.maxLogBytes);
        EXPECT_GE(gui.logText.size(), gui.trimmedLogBytes - 2 * filler.size());
        const std::string firstRow = gui.logText.substr(0, gui.logText.find('\n'));
        EXPECT_TRUE(std::regex_match(firstRow, std::regex(stampPattern + R"(\d+ f+)"))) << firstRow.substr(0, 80);
        EXPECT_TRUE(gui.logText.ends_with(std::to_string(n - 1) + " " + filler + "\n"));
        expectFieldMatchesLog(gui);

        // From other threads, where many entries reach the field in one drain, a trim included.
        std::vector<std::thread> workers;
        for (int t = 0; t < 2; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) gui.LogInfo("%d %s", {i, filler});
            });
        for (std::thread& w : workers) w.join();
        gui.LogInfo("%s", {"last"});
        EXPECT_LE(gui.logText.size(), gui.maxLogBytes);
        EXPECT_TRUE(gui.logText.ends_with("] last\n"));
        expectFieldMatchesLog(gui);
    });
}

// Stand-ins for the node host: slow or failing on demand, recording what they are asked.
// Handles are non-owning and point at tokens, so no real host is needed.
class FakeNode
{
public:
    std::chrono::milliseconds listenDelay{0};
    std::chrono::milliseconds stopDelay{0};
    std::chrono::milliseconds connectDelay{0};
    bool listenFails = false;
    bool addressFails = false;
    bool stopFails = false;
    bool connectFails = false;
    // Called on the worker at the start and end of each operation, e.g. to snapshot counters.
    std::function<void(const std::string&)> probe;

    // The full addresses and (without the peer ID) the host's own list.
    std::vector<p2p::Multiaddr> full = {
        must("/ip4/127.0.0.1/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"),
        must("/ip4/10.0.0.2/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N")};
    std::vector<p2p::Multiaddr> own = {must("/ip4/127.0.0.1/tcp/4001"), must("/ip4/10.0.0.2/tcp/4001")};

    app::NodeOps Ops()
    {
        app::NodeOps ops;
        ops.Listen = [this](dnn::LogInfoFunc, dnn::LogErrorFunc, dnn::AddPeerToListFunc,
                            dnn::RemovePeerFromListFunc) -> p2p::Result<node::Handle> {
            step("listen", listenDelay);
            if (listenFails) return p2p::MakeError(p2p::Errc::Internal, "failed to listen on any addresses: busy");
            return handle(nextHost++);
        };
        ops.GetAddress = [this](const node::Handle& h) -> p2p::Result<std::vector<p2p::Multiaddr>> {
            record("address " + name(h));
            if (addressFails) return p2p::MakeError(p2p::Errc::Internal, "no peer ID");
            return full;
        };
        ops.StopListen = [this](const node::Handle& h) -> p2p::Result<void> {
            if (!h) return {};
            step("stop " + name(h), stopDelay);
            if (stopFails) return p2p::MakeError(p2p::Errc::Internal, "close failed");
            return {};
        };
        ops.Connect = [this](const node::Handle& h, std::string address, dnn::LogInfoFunc, dnn::LogErrorFunc,
                             dnn::AddPeerToListFunc, dnn::RemovePeerFromListFunc) -> p2p::Result<void> {
            step("connect " + name(h) + " [" + address + "]", connectDelay);
            if (connectFails) return p2p::MakeError(p2p::Errc::Internal, "failed to dial");
            return {};
        };
        ops.Addrs = [this](const node::Handle&) { return own; };
        return ops;
    }

    std::vector<std::string> Calls()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    static p2p::Multiaddr must(const char* text) { return *p2p::Multiaddr::Parse(text); }

private:
    void record(std::string what)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
    }
    void step(const std::string& what, std::chrono::milliseconds delay)
    {
        if (probe) probe(what + " begins");
        std::this_thread::sleep_for(delay);
        record(what);
        if (probe) probe(what + " ends");
    }
    node::Handle handle(int n)
    {
        return node::Handle(std::shared_ptr<int>(), reinterpret_cast<p2p::Host*>(&tokens[n % 8]));
    }
    std::string name(const node::Handle& h)
    {
        return h ? "host" + std::to_string(reinterpret_cast<int*>(h.get()) - tokens) : "none";
    }

    int tokens[8] = {};
    int nextHost = 0;
    std::mutex mutex;
    std::vector<std::string> calls;
};

std::string lastRow(const app::Gui& gui)
{
    const std::string& log = gui.logText;
    const std::size_t end = log.size() - 1;
    return log.substr(log.rfind('\n', end - 1) + 1, end - log.rfind('\n', end - 1) - 1);
}

std::string messageOf(const std::string& row) { return row.substr(row.find("] ") + 2); }

std::string status(const app::Gui& gui) { return gui.statusTextLabel->text().toStdString(); }

// While a start and a stop each wait 300 ms on a worker, the loop goes on: timers fire and the
// window repaints. Presses made meanwhile wait, then run in the order they were made.
TEST(Handlers, RunOneAtATimeWhileWindowDraws)
{
    TempDir dir;
    FakeNode fake;  // outlives the loop: Start closes gui.node through gui.ops
    RunGui({}, [&](app::Gui& gui) {
        fake.listenDelay = fake.stopDelay = std::chrono::milliseconds(300);
        std::atomic<int> ticks = 0;
        std::atomic<int> paints = 0;
        std::mutex snapshotsMutex;
        std::vector<std::pair<std::string, std::pair<int, int>>> snapshots;
        fake.probe = [&](const std::string& what) {
            std::lock_guard lock(snapshotsMutex);
            snapshots.push_back({what, {ticks.load(), paints.load()}});
        };
        gui.ops = fake.Ops();

        struct PaintCounter : QObject
        {
            std::atomic<int>* paints;
            bool eventFilter(QObject*, QEvent* event) override
            {
                if (event->type() == QEvent::Paint) ++*paints;
                return false;
            }
        } counter;
        counter.paints = &paints;
        gui.statusTextLabel->installEventFilter(&counter);
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++ticks;
            gui.statusTextLabel->update();
        });
        timer.start(10);

        QGuiApplication::clipboard()->setText("before");
        QTest::mouseClick(gui.startBtn, Qt::LeftButton);  // start: waits on the worker
        EXPECT_EQ(status(gui), "Starting...");
        EXPECT_TRUE(gui.progressbar->isVisible());
        QTest::mouseClick(gui.startBtn, Qt::LeftButton);  // queued: stop
        QTest::mouseClick(gui.copyBtn, Qt::LeftButton);   // disabled: Qt drops it
        QTest::qWait(100);
        EXPECT_EQ(status(gui), "Starting...");  // the second press has not run
        EXPECT_EQ(gui.startBtn->text().toStdString(), "Start");

        QTRY_COMPARE_WITH_TIMEOUT(gui.startBtn->text().toStdString(), std::string("Stop"), 5000);
        EXPECT_EQ(status(gui), "Stopping...");           // the queued press ran right after
        QTest::mouseClick(gui.copyBtn, Qt::LeftButton);  // enabled now, queued behind the stop
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "before");
        QTRY_COMPARE_WITH_TIMEOUT(status(gui), std::string("Stopped."), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text().toStdString(), gui.address, 5000);
        EXPECT_FALSE(gui.progressbar->isVisible());
        EXPECT_EQ(gui.node, nullptr);

        EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"listen", "address host0", "stop host0"}));
        std::lock_guard lock(snapshotsMutex);
        ASSERT_EQ(snapshots.size(), 4u);
        for (std::size_t i = 0; i < snapshots.size(); i += 2) {
            SCOPED_TRACE(snapshots[i].first);
            const auto [ticksBefore, paintsBefore] = snapshots[i].second;
            const auto [ticksAfter, paintsAfter] = snapshots[i + 1].second;
            EXPECT_GE(ticksAfter - ticksBefore, 5);
            EXPECT_GE(paintsAfter - paintsBefore, 2);
        }
        const std::size_t started = gui.logText.find("] Started. Your P2P node address: ");
        const std::size_t stopped = gui.logText.find("] Stopped. Start new VAPLO node with \"Start\" button.\n");
        EXPECT_NE(started, std::string::npos);
        EXPECT_NE(stopped, std::string::npos);
        EXPECT_LT(started, stopped);
    });
}

// Start and stop with every failure: what the status line, log, controls and node show after.
TEST(Handlers, StartAndStop)
{
    TempDir dir;
    FakeNode fake;  // outlives the loop: Start closes gui.node through gui.ops
    RunGui({}, [&](app::Gui& gui) {
        gui.ops = fake.Ops();
        auto press = [&] {
            QTest::mouseClick(gui.startBtn, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!gui.progressbar->isVisible(), 5000);
        };

        // Listen fails: nothing changes but the status and the log.
        fake.listenFails = true;
        press();
        EXPECT_EQ(status(gui), "Error.");
        EXPECT_EQ(messageOf(lastRow(gui)), "Error: failed to listen on any addresses: busy");
        EXPECT_EQ(gui.startBtn->text().toStdString(), "Start");
        EXPECT_EQ(gui.node, nullptr);
        fake.listenFails = false;

        // GetAddress fails: the new host is closed, not kept.
        fake.addressFails = true;
        press();
        EXPECT_EQ(status(gui), "Error.");
        EXPECT_EQ(messageOf(lastRow(gui)), "Error: no peer ID");
        EXPECT_EQ(gui.node, nullptr);
        EXPECT_FALSE(gui.copyBtn->isEnabled());
        EXPECT_FALSE(gui.tabs->isTabEnabled(1));
        EXPECT_EQ(fake.Calls().back(), "stop host0");
        fake.addressFails = false;

        // A start: the entry shows entry k of the host's own list, Copy gives the full one.
        press();
        EXPECT_EQ(status(gui), "Started.");
        EXPECT_EQ(messageOf(lastRow(gui)), "Started. Your P2P node address: /ip4/10.0.0.2/tcp/4001");
        EXPECT_EQ(gui.address, "/ip4/10.0.0.2/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
        EXPECT_NE(gui.node, nullptr);
        EXPECT_EQ(gui.startBtn->text().toStdString(), "Stop");
        EXPECT_TRUE(gui.copyBtn->isEnabled());
        EXPECT_TRUE(gui.tabs->isTabEnabled(1));
        EXPECT_TRUE(gui.connText->isEnabled());
        EXPECT_FALSE(gui.connBtn->isEnabled());
        expectFieldMatchesLog(gui);
        QTest::mouseClick(gui.copyBtn, Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), gui.address);

        // The stop fails: still running, same host.
        QTest::keyClicks(gui.connText, "typed");
        EXPECT_TRUE(gui.connBtn->isEnabled());
        const node::Handle running = gui.node;
        fake.stopFails = true;
        press();
        EXPECT_EQ(status(gui), "Error.");
        EXPECT_EQ(messageOf(lastRow(gui)), "Error: close failed");
        EXPECT_EQ(gui.node, running);
        EXPECT_EQ(gui.startBtn->text().toStdString(), "Stop");
        EXPECT_EQ(gui.connText->text().toStdString(), "typed");
        fake.stopFails = false;

        // The stop: entry emptied, everything disabled, the old address kept.
        press();
        EXPECT_EQ(status(gui), "Stopped.");
        EXPECT_EQ(messageOf(lastRow(gui)), "Stopped. Start new VAPLO node with \"Start\" button.");
        EXPECT_EQ(gui.node, nullptr);
        EXPECT_EQ(gui.startBtn->text().toStdString(), "Start");
        EXPECT_FALSE(gui.copyBtn->isEnabled());
        EXPECT_FALSE(gui.tabs->isTabEnabled(1));
        EXPECT_TRUE(gui.connText->text().isEmpty());
        EXPECT_FALSE(gui.connText->isEnabled());
        EXPECT_FALSE(gui.connBtn->isEnabled());
        EXPECT_FALSE(gui.address.empty());
        expectFieldMatchesLog(gui);

        // Start again: a new host.
        press();
        EXPECT_EQ(status(gui), "Started.");
        EXPECT_EQ(fake.Calls(),
                  (std::vector<std::string>{"listen", "listen", "address host0", "stop host0", "listen",
                                            "address host1", "stop host1", "stop host1", "listen", "address host2"}));
    });
}

TEST(Handlers, Connect)
{
    TempDir dir;
    FakeNode fake;  // outlives the loop: Start closes gui.node through gui.ops
    RunGui({}, [&](app::Gui& gui) {
        gui.ops = fake.Ops();
        QTest::mouseClick(gui.startBtn, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status(gui), std::string("Started."), 5000);

        struct Case
        {
            const char* name;
            const char* text;
            bool fails;
        };
        const Case cases[] = {
            {"fails, spaces kept", "  /ip4/1.2.3.4/tcp/1/p2p/x 50%d ", true},
            {"spaces only", "   ", true},
            {"succeeds", "/ip4/127.0.0.1/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fake.connectFails = c.fails;
            fake.connectDelay = std::chrono::milliseconds(200);
            gui.connText->setText(c.text);
            ASSERT_TRUE(gui.connBtn->isEnabled());
            QTest::mouseClick(gui.connBtn, Qt::LeftButton);
            // Connecting: all disabled, busy, the attempt logged with the text as typed.
            EXPECT_EQ(status(gui), "Connecting...");
            EXPECT_TRUE(gui.progressbar->isVisible());
            EXPECT_FALSE(gui.connBtn->isEnabled());
            EXPECT_FALSE(gui.connText->isEnabled());
            EXPECT_EQ(messageOf(lastRow(gui)), std::string("Connecting to ") + c.text + "...");
            QTRY_VERIFY_WITH_TIMEOUT(!gui.progressbar->isVisible(), 5000);
            EXPECT_EQ(fake.Calls().back(), std::string("connect host0 [") + c.text + "]");
            EXPECT_TRUE(gui.connText->isEnabled());
            if (c.fails) {
                EXPECT_EQ(status(gui), "Error.");
                EXPECT_EQ(messageOf(lastRow(gui)), "Error: failed to dial");
                EXPECT_EQ(gui.connText->text().toStdString(), c.text);
                EXPECT_TRUE(gui.connBtn->isEnabled());
            } else {
                EXPECT_EQ(status(gui), "Connecting...");  // left for AddPeerToList
                EXPECT_TRUE(gui.connText->text().isEmpty());
                EXPECT_FALSE(gui.connBtn->isEnabled());
            }
            expectFieldMatchesLog(gui);
        }

        // A stop pressed during a connect runs after it; a connect queued behind a stop finds no
        // node and does nothing.
        gui.connText->setText("/ip4/1.2.3.4/tcp/1");
        QTest::mouseClick(gui.connBtn, Qt::LeftButton);
        QTest::mouseClick(gui.startBtn, Qt::LeftButton);
        EXPECT_EQ(status(gui), "Connecting...");
        QTRY_COMPARE_WITH_TIMEOUT(status(gui), std::string("Stopped."), 5000);
        const std::vector<std::string> calls = fake.Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "connect host0 [/ip4/1.2.3.4/tcp/1]");
        EXPECT_EQ(calls.back(), "stop host0");
    });
}

// Quit while a start waits on its worker: the loop ends at once, and the host that the start
// then makes is closed rather than left running.
TEST(Handlers, QuitDuringStartClosesTheNewHost)
{
    TempDir dir;
    FakeNode fake;
    fake.listenDelay = std::chrono::milliseconds(300);
    RunGui({}, [&](app::Gui& gui) {
        gui.ops = fake.Ops();
        QTest::mouseClick(gui.startBtn, Qt::LeftButton);
        QTest::mouseClick(gui.startBtn, Qt::LeftButton);  // queued, dropped at exit
    });
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"listen", "address host0", "stop host0"}));
    EXPECT_FALSE(fs::exists("vaplo.lock"));
}

p2p::PeerInfo peerInfo(int n, int port)
{
    std::vector<std::uint8_t> hash = {0x12, 0x20};
    hash.resize(34, static_cast<std::uint8_t>(n));
    p2p::PeerInfo info;
    info.ID = *p2p::PeerId::FromBytes(hash);
    info.Addrs = {FakeNode::must("/ip4/10.0.0.1/tcp/1"),
                  *p2p::Multiaddr::Parse(p2p::Sprintf("/ip4/127.0.0.1/tcp/%d", port))};
    return info;
}

std::vector<std::string> tableRow(const app::Gui& gui, int row)
{
    const QAbstractItemModel* model = gui.connectionsTable->model();
    std::vector<std::string> cells;
    for (int c = 0; c < model->columnCount(); ++c)
        cells.push_back(model->index(row, c).data().toString().toStdString());
    return cells;
}

TEST(Connections, RowsFollowReports)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        const QAbstractItemModel* model = gui.connectionsTable->model();
        struct Case
        {
            int connections;
            int rows;
        };
        for (const Case c : {Case{0, 14}, Case{13, 14}, Case{14, 15}, Case{20, 21}}) {
            SCOPED_TRACE(c.connections);
            while (gui.connections.size() < static_cast<std::size_t>(c.connections))
                gui.AddPeerToList(peerInfo(static_cast<int>(gui.connections.size()),
                                           1000 + static_cast<int>(gui.connections.size())));
            EXPECT_EQ(model->rowCount(), c.rows);
            EXPECT_EQ(tableRow(gui, 0), (std::vector<std::string>{"Address", "ID", "Status"}));
            if (c.connections > 0) {
                const p2p::PeerInfo last = peerInfo(c.connections - 1, 1000 + c.connections - 1);
                EXPECT_EQ(tableRow(gui, c.connections),
                          (std::vector<std::string>{last.Addrs.back().String(), last.ID.String(), "Connected"}));
                EXPECT_EQ(status(gui), "Connected. Peer(s): " + std::to_string(c.connections));
                EXPECT_EQ(messageOf(lastRow(gui)), "Connected to " + last.Addrs.back().String() + ".");
            }
            if (c.connections + 1 < c.rows) {
                EXPECT_EQ(tableRow(gui, c.connections + 1), (std::vector<std::string>{"", "", ""}));
            }
        }
        // Back down: removing the first entry moves the others up.
        const std::string second = tableRow(gui, 2)[1];
        gui.RemovePeerFromList(peerInfo(0, 0).ID);
        EXPECT_EQ(model->rowCount(), 20);
        EXPECT_EQ(tableRow(gui, 1)[1], second);
        EXPECT_EQ(status(gui), "Connected. Peer(s): 20");  // removal leaves the status line
        while (!gui.connections.empty()) gui.RemovePeerFromList(gui.connections.back()->ID);
        EXPECT_EQ(model->rowCount(), 14);
        EXPECT_EQ(tableRow(gui, 1), (std::vector<std::string>{"", "", ""}));
        gui.RemovePeerFromList(peerInfo(0, 0).ID);  // not listed: nothing happens
        EXPECT_EQ(model->rowCount(), 14);
    });
}

TEST(Connections, DuplicatesAndFirstMatchRemoval)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        gui.AddPeerToList(peerInfo(1, 1001));
        gui.AddPeerToList(peerInfo(2, 1002));
        gui.AddPeerToList(peerInfo(1, 1003));  // the same peer again, over another stream
        EXPECT_EQ(status(gui), "Connected. Peer(s): 3");
        gui.RemovePeerFromList(peerInfo(1, 0).ID);
        EXPECT_EQ(tableRow(gui, 1)[0], "/ip4/127.0.0.1/tcp/1002");
        EXPECT_EQ(tableRow(gui, 2)[0], "/ip4/127.0.0.1/tcp/1003");  // only the upper one went
        EXPECT_EQ(tableRow(gui, 3)[0], "");
        EXPECT_EQ(status(gui), "Connected. Peer(s): 3");
        gui.AddPeerToList(peerInfo(3, 1004));
        EXPECT_EQ(status(gui), "Connected. Peer(s): 3");  // the true count again
    });
}

// Reports from many threads at once: every add and remove lands, each status shows the count
// right after its own add, and the table ends with exactly the peers left.
TEST(Connections, ReportsFromManyThreads)
{
    TempDir dir;
    RunGui({}, [](app::Gui& gui) {
        constexpr int threads = 4;
        constexpr int perThread = 50;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int n = 0; n < perThread; ++n) {
                    gui.AddPeerToList(peerInfo(t * perThread + n, 2000 + n));
                    gui.LogInfo("thread %d", {t});
                    if (n % 2 == 1) gui.RemovePeerFromList(peerInfo(t * perThread + n, 0).ID);
                }
            });
        for (std::thread& w : workers) w.join();
        QTRY_COMPARE_WITH_TIMEOUT(gui.connections.size(), std::size_t{threads * perThread / 2}, 5000);
        QCoreApplication::processEvents();
        EXPECT_EQ(gui.connectionsTable->model()->rowCount(), threads * perThread / 2 + 1);
        EXPECT_EQ(std::count(gui.logText.begin(), gui.logText.end(), '\n'), 2 + 2 * threads * perThread);
        expectFieldMatchesLog(gui);
    });
}

TEST(Gui, SystrayStartsHidden)
{
    TempDir dir;
    bool checked = false;
    RunGui({"systray"}, [&](app::Gui& gui) {
        checked = true;
        EXPECT_FALSE(gui.window->isVisible());
        EXPECT_EQ(fieldRows(gui).size(), 3u);  // the log is written all the same
    });
    EXPECT_TRUE(checked);
}

// Without a tray (offscreen has none) closing the master window ends the loop and Start.
TEST(Gui, ClosingWithoutTrayEnds)
{
    TempDir dir;
    bool closed = false;
    RunGui({}, [&](app::Gui& gui) {
        ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
        closed = gui.window->close();
    });
    EXPECT_TRUE(closed);
    EXPECT_FALSE(fs::exists("vaplo.lock"));
}

TEST(Gui, RefusedStartBuildsNothing)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        bool starts;
    };
    const Case cases[] = {
        {"no argument", {}, false},         {"systray", {"systray"}, false},
        {"other case", {"NOLOCKS"}, false}, {"nolocks second", {"systray", "nolocks"}, false},
        {"nolocks", {"nolocks"}, true},     {"nolocks then systray", {"nolocks", "systray"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile("vaplo.lock", "held");
        bool ran = false;
        bool shown = false;
        RunGui(c.args, [&](app::Gui& gui) {
            ran = true;
            EXPECT_EQ(readFile("vaplo.lock"), "1");
            shown = gui.window->isVisible();
        });
        EXPECT_EQ(ran, c.starts);
        EXPECT_EQ(shown, c.starts);  // "systray" as second word is ignored
        EXPECT_EQ(fs::exists("vaplo.lock"), !c.starts);
        if (!c.starts) {
            EXPECT_EQ(readFile("vaplo.lock"), "held");
        }
    }
}

TEST(LockFile, MayStart)
{
    TempDir dir;
    writeFile("present", "x");
    writeFile("file", "x");
    fs::create_symlink("loop", "loop");  // cannot be opened: too many levels of links
    struct Case
    {
        const char* name;
        const char* path;
        const char* firstArg;
        bool starts;
    };
    const Case cases[] = {
        {"absent", "absent", "", true},
        {"absent, nolocks", "absent", "nolocks", true},
        {"absent, other word", "absent", "systray", true},
        {"present", "present", "", false},
        {"present, nolocks", "present", "nolocks", true},
        {"present, capitals", "present", "NOLOCKS", false},
        {"present, longer word", "present", "nolocks ", false},
        {"present, systray", "present", "systray", false},
        {"not a directory", "file/vaplo.lock", "", false},
        {"not a directory, nolocks", "file/vaplo.lock", "nolocks", true},
        {"symlink loop", "loop", "", false},
        {"symlink loop, nolocks", "loop", "nolocks", true},
        {"directory", ".", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::MayStart(c.path, c.firstArg), c.starts);
    }
    EXPECT_EQ(readFile("present"), "x");
}

TEST(LockFile, TakeAndRelease)
{
    TempDir dir;
    const mode_t oldMask = ::umask(022);
    ASSERT_TRUE(app::TakeLock("vaplo.lock").has_value());
    EXPECT_EQ(readFile("vaplo.lock"), "1");
    struct stat st = {};
    ASSERT_EQ(::stat("vaplo.lock", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // An existing file is truncated, its mode kept.
    writeFile("vaplo.lock", "a much longer content");
    ASSERT_TRUE(app::TakeLock("vaplo.lock").has_value());
    EXPECT_EQ(readFile("vaplo.lock"), "1");

    ASSERT_TRUE(app::ReleaseLock("vaplo.lock").has_value());
    EXPECT_FALSE(fs::exists("vaplo.lock"));
    EXPECT_FALSE(app::ReleaseLock("vaplo.lock").has_value());  // already gone: reported, harmless

    ::umask(0);
    ASSERT_TRUE(app::TakeLock("open.lock").has_value());
    ASSERT_EQ(::stat("open.lock", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ::umask(oldMask);

    // Creation fails: a link into a missing directory, or a directory without write permission.
    fs::create_symlink("missing/dir/vaplo.lock", "dangling.lock");
    EXPECT_FALSE(app::TakeLock("dangling.lock").has_value());
    EXPECT_FALSE(fs::exists("missing"));
    if (::geteuid() != 0) {
        fs::create_directory("readonly");
        fs::permissions("readonly", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(app::TakeLock("readonly/vaplo.lock").has_value());
        EXPECT_FALSE(fs::exists("readonly/vaplo.lock"));
    }
}

}  // namespace
