// The user interface: the Gui record, its window, tray, handlers and log, and the application's
// whole life in Start.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "p2p/base/format.hpp"
#include "p2p/base/result.hpp"

class QApplication;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QSystemTrayIcon;
class QTabWidget;
class QTableView;
class QWidget;

namespace p2p {
class Host;
struct PeerInfo;
}  // namespace p2p

namespace app {

class ConnectionsModel;

// Build metadata, set once before main runs (metadata_init.cpp) and read by Start.
struct Metadata
{
    std::string id;       // reverse-domain application ID
    std::string name;
    std::string version;
    int build = 0;
    bool release = false;
    std::string icon;     // Qt resource path of the 192x192 RGBA PNG icon
};
void SetMetadata(Metadata metadata);
[[nodiscard]] const Metadata& GetMetadata();

// The instance lock file, relative so that it lies in the working directory.
inline constexpr const char* LockFile = "vaplo.lock";
inline constexpr std::string_view NoLocksWord = "nolocks";
inline constexpr std::string_view SystrayWord = "systray";

// Whether an instance may start beside lockPath: true when the file does not exist, or when
// firstArg is exactly "nolocks". A lock file that exists, or that cannot be opened for any other
// reason, refuses the start. The file is never read or changed here.
[[nodiscard]] bool MayStart(const char* lockPath, std::string_view firstArg);
// Creates or truncates lockPath (mode 0666 less the umask) and writes "1".
[[nodiscard]] p2p::Result<void> TakeLock(const char* lockPath);
[[nodiscard]] p2p::Result<void> ReleaseLock(const char* lockPath);

// The log keeps at most this much text, dropping its oldest rows first. Every line a peer sends
// is logged, so without a bound a peer could make the log use up memory.
inline constexpr std::size_t MaxLogBytes = std::size_t{4} << 20;
// A trim goes down to this size, so that it happens once per megabyte logged, not per entry.
inline constexpr std::size_t TrimmedLogBytes = std::size_t{3} << 20;

// The local time t as "Mon, 02 Jan 2006 15:04:05 MST" in English whatever the locale. A zone
// without an alphabetic abbreviation (an empty or numeric name) shows its UTC offset, "+0530".
[[nodiscard]] std::string Timestamp(std::time_t t);

// The application: one per process, on the main (GUI) thread. The entry point makes it with
// every field empty and calls Start. Widgets, node, address, logText and connections are touched
// only on the GUI thread; other threads come in through LogInfo and LogError, which hand their
// change over to that thread.
class Gui : public QObject
{
    Q_OBJECT

public:
    // argc and argv are main's; Qt keeps a reference to argc for the application's life.
    Gui(int& argc, char** argv);
    ~Gui() override;
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    // Runs the whole application and returns when it has ended, or at once when another
    // instance holds the lock file. Main thread only.
    void Start();

    // Appends "[timestamp] message" to the log, message being info applied to args. Any thread;
    // entries keep the order of the calls, and on the GUI thread the entry is in logText on return.
    void LogInfo(std::string_view info, p2p::FormatArgs args);
    // Shows "Error." on the status line, stops the busy indicator and appends an error entry.
    // Any thread, ordered with LogInfo.
    void LogError(const p2p::Error& err);

    std::unique_ptr<QApplication> app;
    std::unique_ptr<QWidget> window;
    QPlainTextEdit* text = nullptr;
    QPushButton* startBtn = nullptr;
    QPushButton* copyBtn = nullptr;
    QTableView* connectionsTable = nullptr;
    QLineEdit* connText = nullptr;
    QPushButton* connBtn = nullptr;
    QProgressBar* progressbar = nullptr;
    QLabel* statusTextLabel = nullptr;
    QTabWidget* tabs = nullptr;
    std::shared_ptr<p2p::Host> node;
    std::string logText;
    std::string address;
    std::vector<std::shared_ptr<const p2p::PeerInfo>> connections;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow();
    void installTray();
    void installSignalHandlers();
    void showWindow();
    void quit();
    void stopNode();

    void onStartStop();
    void onCopy();
    void onConnect();
    void onConnTextChanged(const QString& newText);

    // Hands change to the GUI thread in call order; now is read under the same lock, so times
    // never go backwards along the queue. Runs inline (after earlier changes) on the GUI thread.
    void post(std::function<void(std::time_t now)> change);
    void runPending();

    void appendLog(const std::string& entry);
    std::size_t trimLog(std::size_t keepFrom);
    void setStatus(const std::string& status);
    void setBusy(bool busy);

    int& argc;
    char** argv;
    std::string firstArg;
    std::unique_ptr<QMenu> trayMenu;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    ConnectionsModel* connectionsModel = nullptr;
    bool quitting = false;
    std::size_t logRows = 0;  // line breaks in logText: the row after the last entry

    // One change handed over by post: the time of the call and what to do with it.
    struct Change
    {
        std::time_t at = 0;
        std::function<void(std::time_t)> apply;
    };
    std::mutex pendingMutex;
    std::deque<Change> pending;
};

}  // namespace app
