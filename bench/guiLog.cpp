// Appends 100,000 entries of about 200 bytes from 4 threads into a real Gui (offscreen) and
// prints what an entry costs at the start and at the end of the run: the log must not slow
// down as it grows.
//
// The entries go in ten rounds of 10,000 (2,500 per thread). Each round is timed from the
// threads' release until the GUI thread has applied its last entry, so an entry's cost covers
// the hand-over and the field's update.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "app/gui.hpp"

namespace {

constexpr int Threads = 4;
constexpr int Rounds = 10;
constexpr int PerRound = 10000;
constexpr int EntryBytes = 200;

app::Gui* running = nullptr;
std::vector<double> roundSeconds;

void runRounds(app::Gui& gui)
{
    // The timestamp and "] " take about 34 bytes; the message makes up the rest.
    const std::string filler(EntryBytes - 34 - 16, 'x');
    for (int round = 0; round < Rounds; ++round) {
        const auto begin = std::chrono::steady_clock::now();
        std::atomic<int> done = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < Threads; ++t)
            workers.emplace_back([&gui, &filler, &done, t, round] {
                for (int n = 0; n < PerRound / Threads; ++n) gui.LogInfo("t%d r%d n%d %s", {t, round, n, filler});
                ++done;
            });
        // The GUI thread goes on running its loop while the threads post; an entry of its own
        // then applies whatever is still queued before it.
        while (done < Threads) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (std::thread& w : workers) w.join();
        gui.LogInfo("round %d done", {round});
        roundSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
}

void queueRun()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            if (running) runRounds(*running);
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}
Q_COREAPP_STARTUP_FUNCTION(queueRun)

}  // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char pattern[] = "/tmp/vaplo-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    std::filesystem::current_path(dir);  // for the lock file

    std::size_t logBytes = 0;
    {
        app::Gui gui(argc, argv);
        running = &gui;
        gui.Start();
        logBytes = gui.logText.size();
        running = nullptr;
    }
    std::filesystem::remove_all(dir);

    if (roundSeconds.size() != Rounds) {
        std::fprintf(stderr, "guiLog: the run did not complete\n");
        return 1;
    }
    std::printf("guiLog: %d entries of ~%d bytes from %d threads, log %.1f MiB at the end\n", Rounds * PerRound,
                EntryBytes, Threads, static_cast<double>(logBytes) / (1 << 20));
    for (int round = 0; round < Rounds; ++round)
        std::printf("  entries %6d-%6d: %7.2f us/entry\n", round * PerRound + 1, (round + 1) * PerRound,
                    roundSeconds[static_cast<std::size_t>(round)] * 1e6 / PerRound);
    const double first = roundSeconds.front() * 1e6 / PerRound;
    const double last = roundSeconds.back() * 1e6 / PerRound;
    std::printf("guiLog: first 10,000: %.2f us/entry, last 10,000: %.2f us/entry, ratio last/first %.2f\n", first, last,
                last / first);
    return 0;
}
