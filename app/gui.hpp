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

#include "core/node/node.hpp"
#include "core/protocol/dnn/service.hpp"
#include "p2p/base/format.hpp"
#include "p2p/base/result.hpp"
#include "p2p/identity/peerId.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/multiaddr/peerInfo.hpp"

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
template <typename T>
class QFutureWatcher;

namespace app {

class ConnectionsModel;

// Build metadata, set once before main runs (metadata_init.cpp) and read by Start.
struct Metadata
{
    std::string id;  // reverse-domain application ID
    std::string name;
    std::string version;
    int build = 0;
    bool release = false;
    std::string icon;  // Qt resource path of the 192x192 RGBA PNG icon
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
// is logged, so without a bound a peer could make the log use up memory; a person's session
// never comes near it.
inline constexpr std::size_t MaxLogBytes = std::size_t{64} << 20;
// A trim goes down to this size, so that it happens once per 16 MiB logged, not per entry.
inline constexpr std::size_t TrimmedLogBytes = std::size_t{48} << 20;

// The node host's operations as the handlers call them: node's own by default. Tests put slow
// or failing stand-ins here. Each runs off the GUI thread and may block.
struct NodeOps
{
    std::function<p2p::Result<node::Handle>(dnn::LogInfoFunc, dnn::LogErrorFunc, dnn::AddPeerToListFunc,
                                            dnn::RemovePeerFromListFunc)>
        Listen;
    std::function<p2p::Result<std::vector<p2p::Multiaddr>>(const node::Handle&)> GetAddress;
    std::function<p2p::Result<void>(const node::Handle&)> StopListen;
    std::function<p2p::Result<void>(const node::Handle&, std::string, dnn::LogInfoFunc, dnn::LogErrorFunc,
                                    dnn::AddPeerToListFunc, dnn::RemovePeerFromListFunc)>
        Connect;
    // The host's current address list (read on the GUI thread, cheap).
    std::function<std::vector<p2p::Multiaddr>(const node::Handle&)> Addrs;
};
[[nodiscard]] NodeOps DefaultNodeOps();

// The application: one per process, on the main (GUI) thread. The entry point makes it with
// every field empty and calls Start. Widgets, node, address, logText and connections are touched
// only on the GUI thread; other threads come in through the four callbacks (LogInfo, LogError,
// AddPeerToList, RemovePeerFromList), which hand their change over to that thread.
//
// User actions (button presses, edits of the connection string) run one at a time in the order
// they came: an action whose core operation blocks runs it on a worker thread and finishes when
// it returns, and actions arriving meanwhile wait their turn. The GUI thread never blocks, so
// the window keeps drawing.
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
    // Start's steps, for a second Gui in the same process (tests): Open takes the lock, makes the
    // application object unless one exists, builds the window and writes the first entry (false
    // when refused, nothing done); Close ends the actions, closes the node and drops the lock.
    [[nodiscard]] bool Open();
    void Close();

    // Appends "[timestamp] message" to the log, message being info applied to args. Any thread;
    // entries keep the order of the calls, and on the GUI thread the entry is in logText on return.
    void LogInfo(std::string_view info, p2p::FormatArgs args);
    // Shows "Error." on the status line, stops the busy indicator and appends an error entry.
    // Any thread, ordered with LogInfo.
    void LogError(const p2p::Error& err);
    // Appends peer to connections, redraws the table and shows "Connected. Peer(s): n" and the
    // entry "Connected to <last address>.", all as one step. Any thread.
    void AddPeerToList(p2p::PeerInfo peer);
    // Removes the first entry of connections with this ID, if any, and redraws the table. Any
    // thread.
    void RemovePeerFromList(p2p::PeerId id);

    NodeOps ops = DefaultNodeOps();
    // The log's bound (MaxLogBytes, TrimmedLogBytes); tests lower it.
    std::size_t maxLogBytes = MaxLogBytes;
    std::size_t trimmedLogBytes = TrimmedLogBytes;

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
    node::Handle node;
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
    void startNode();
    void stopRunningNode();
    void applyConnText(const QString& newText);
    void showLogEnd();
    // The four public reporting functions as the node's callbacks.
    [[nodiscard]] dnn::Callbacks callbacks();

    // Queues a user action; it runs at once when no other action is under way.
    void act(std::function<void()> action);
    void runActions();
    // Ends the running action by running work on a worker thread, then finish with its result
    // on the GUI thread. If the loop ends first, endActions runs hurry (if any), waits for work
    // and hands its result to leftover (if any) instead.
    template <typename T>
    void await(std::function<T()> work, std::function<void(T)> finish, std::function<void()> hurry,
               std::function<void(T)> leftover);
    // After the loop: drops waiting actions and ends the one under way.
    void endActions();

    // Hands change to the GUI thread in call order; now is read under the same lock, so times
    // never go backwards along the queue. Runs inline (after earlier changes) on the GUI thread.
    void post(std::function<void(std::time_t now)> change);
    void runPending();

    // Appends entry to logText; the field follows in showLog, once per drain of the queue.
    void appendLog(const std::string& entry);
    void showLog();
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
    std::deque<std::function<void()>> actions;
    bool acting = false;    // an action has begun and not ended
    bool stepping = false;  // an action's own code is running (not its worker)
    std::unique_ptr<QFutureWatcher<void>> awaiting;
    std::function<void()> abandonAwaited;
    std::size_t logRows = 0;             // line breaks in logText: the row after the last entry
    std::size_t newestRow = 0;           // the first row of the newest entry
    std::string unshownLog;              // appended to logText, not yet to the field
    std::size_t unshownDroppedRows = 0;  // dropped from logText, not yet from the field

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
