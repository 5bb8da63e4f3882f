#include "tests/app/guiRun.hpp"

#include <stdlib.h>

#include <system_error>

#include <QCoreApplication>

namespace fs = std::filesystem;

namespace guitest {

TempDir::TempDir()
{
    char pattern[] = "/tmp/vaplo-gui-XXXXXX";
    path = ::mkdtemp(pattern);
    old_ = fs::current_path();
    fs::current_path(path);
}

TempDir::~TempDir()
{
    fs::current_path(old_);
    std::error_code ec;
    // A test may have taken the owner's rights away to make the lock file fail.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

namespace {

std::function<void(app::Gui&)> inLoop;
app::Gui* running = nullptr;
std::vector<std::string> words;
std::vector<char*> argv;
int argc = 0;

// Start creates the application object, so checks reach the event loop through a pre-routine
// that Qt calls from inside that constructor: it queues the check for when the loop runs.
void queueCheck()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            if (inLoop && running) inLoop(*running);
            // Whatever the check did (or skipped on a failure), the loop must end.
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}
Q_COREAPP_STARTUP_FUNCTION(queueCheck)

}  // namespace

void RunGui(std::vector<std::string> args, std::function<void(app::Gui&)> check)
{
    static const fs::path runtimeDir = [] {
        char pattern[] = "/tmp/vaplo-xdg-XXXXXX";
        return fs::path(::mkdtemp(pattern));  // mkdtemp makes it 0700
    }();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);

    words = std::move(args);
    words.insert(words.begin(), "gui_test");
    argv.clear();
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    argc = static_cast<int>(words.size());

    app::Gui gui(argc, argv.data());
    running = &gui;
    inLoop = std::move(check);
    gui.Start();
    inLoop = nullptr;
    running = nullptr;
}

int& RunningArgc() { return argc; }
char** RunningArgv() { return argv.data(); }

}  // namespace guitest
