// The user interface: window construction, tray, handlers, log and the lifecycle steps of Start.
#include "app/gui.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QVBoxLayout>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include "core/log/entry.hpp"
#include "core/node/address.hpp"
#include "core/node/connect.hpp"
#include "core/node/listen.hpp"
#include "core/node/stop.hpp"

namespace app {

namespace {

constexpr int WindowWidth = 1024;
constexpr int WindowHeight = 590;
// The log field shows at least this many rows of text.
constexpr int MinLogRows = 20;
// The connections table always has at least this many rows, the header row included.
constexpr std::size_t MinTableRows = 14;
constexpr std::array<int, 3> ColumnWidths = {450, 450, 100};
constexpr int NodeTab = 0;
constexpr int ConnectionsTab = 1;

Metadata& metadataStore()
{
    static Metadata metadata;
    return metadata;
}

p2p::Error errnoError(std::string_view context)
{
    return p2p::Error(std::error_code(errno, std::generic_category())).With(context);
}

// The socket pair that carries SIGINT and SIGTERM into the event loop: the handler writes to
// [0], a QSocketNotifier reads [1]. Global because a signal handler can reach nothing else.
int signalFds[2] = {-1, -1};

extern "C" void onQuitSignal(int)
{
    const int saved = errno;
    // Non-blocking: when the pipe is full a quit is already pending, so a lost byte is harmless.
    [[maybe_unused]] const ssize_t n = ::write(signalFds[0], "q", 1);
    errno = saved;
}

void setQuitSignalHandler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// The connections table's source: row 0 is the header, then one row per entry of connections,
// then empty rows up to MinTableRows.
class ConnectionsModel : public QAbstractTableModel
{
public:
    ConnectionsModel(const Gui& gui, QObject* parent) : QAbstractTableModel(parent), gui(gui) {}

    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(std::max(gui.connections.size() + 1, MinTableRows));
    }
    int columnCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(ColumnWidths.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeading | Qt::AlignVCenter));
        if (role != Qt::DisplayRole) return {};
        return qtText(cellText(static_cast<std::size_t>(index.row()), index.column()));
    }
    // Cells are plain labels: nothing to select or edit.
    Qt::ItemFlags flags(const QModelIndex&) const override { return Qt::ItemIsEnabled; }

    // Applies change to gui.connections, which leaves entriesAfter entries, telling the view
    // which rows came or went; every cell is then refreshed, since entries after a removed one
    // move up.
    void refresh(std::size_t entriesAfter, const std::function<void()>& change)
    {
        const int before = rowCount({});
        const int after = static_cast<int>(std::max(entriesAfter + 1, MinTableRows));
        if (after > before)
            beginInsertRows({}, before, after - 1);
        else if (after < before)
            beginRemoveRows({}, after, before - 1);
        change();
        if (after > before)
            endInsertRows();
        else if (after < before)
            endRemoveRows();
        Q_EMIT dataChanged(index(0, 0), index(after - 1, columnCount({}) - 1));
    }

private:
    std::string cellText(std::size_t row, int column) const
    {
        static constexpr std::array<std::string_view, 3> header = {"Address", "ID", "Status"};
        if (row == 0) return std::string(header.at(static_cast<std::size_t>(column)));
        if (row > gui.connections.size()) return {};
        const p2p::PeerInfo& peer = *gui.connections[row - 1];
        switch (column) {
        case 0: return peer.Addrs.empty() ? std::string() : peer.Addrs.back().String();
        case 1: return peer.ID.String();
        default: return "Connected";
        }
    }

    const Gui& gui;
};

void SetMetadata(Metadata metadata) { metadataStore() = std::move(metadata); }

const Metadata& GetMetadata() { return metadataStore(); }

bool MayStart(const char* lockPath, std::string_view firstArg)
{
    // O_NONBLOCK: a FIFO in place of the lock file must not hang the start.
    const int fd = ::open(lockPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
    else if (errno == ENOENT)
        return true;
    return firstArg == NoLocksWord;
}

p2p::Result<void> TakeLock(const char* lockPath)
{
    const int fd = ::open(lockPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errnoError("create lock file");
    const ssize_t written = ::write(fd, "1", 1);
    p2p::Result<void> result;
    if (written != 1) result = errnoError("write lock file");
    ::close(fd);
    return result;
}

p2p::Result<void> ReleaseLock(const char* lockPath)
{
    if (::unlink(lockPath) != 0) return errnoError("remove lock file");
    return {};
}

Gui::Gui(int& argc, char** argv) : argc(argc), argv(argv) {}

Gui::~Gui()
{
    if (signalNotifier) {
        // Back to the default first, so no handler writes into a closed (or reused) descriptor.
        setQuitSignalHandler(SIG_DFL);
        signalNotifier.reset();
        ::close(signalFds[0]);
        ::close(signalFds[1]);
        signalFds[0] = signalFds[1] = -1;
    }
    // Qt objects go before the application object that they need.
    awaiting.reset();
    tray.reset();
    trayMenu.reset();
    window.reset();
    app.reset();
}

void Gui::Start()
{
    if (!Open()) return;
    if (firstArg != SystrayWord) window->show();
    QApplication::exec();
    Close();
}

bool Gui::Open()
{
    firstArg = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    if (!MayStart(LockFile, firstArg)) return false;
    // SIGINT and SIGTERM wait until their handlers are in place: arriving between the lock and
    // that point, their default action would end the process and leave the lock file behind,
    // refusing every later start. A signal held here arrives once they are unblocked below.
    sigset_t quitSignals;
    sigset_t previousMask;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &quitSignals, &previousMask);
    // Without a lock file (read-only directory, say) the application still runs.
    (void)TakeLock(LockFile);

    const Metadata& metadata = GetMetadata();
    if (QCoreApplication::instance() == nullptr) {
        QCoreApplication::setApplicationName(qtText(metadata.name));
        QCoreApplication::setApplicationVersion(qtText(metadata.version));
        app = std::make_unique<QApplication>(argc, argv);
        QGuiApplication::setDesktopFileName(qtText(metadata.id));
        QApplication::setWindowIcon(QIcon(qtText(metadata.icon)));
    }

    buildWindow();
    if (QSystemTrayIcon::isSystemTrayAvailable()) installTray();
    LogInfo("%s %s", {"Ready.", "Start new VAPLO node with \"Start\" button."});
    if (app) installSignalHandlers();
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return true;
}

void Gui::Close()
{
    endActions();
    stopNode();
    (void)ReleaseLock(LockFile);
}

void Gui::buildWindow()
{
    const Metadata& metadata = GetMetadata();
    window = std::make_unique<QWidget>();
    window->setWindowTitle(qtText(p2p::Sprintf("VAPLO Application v%s build %d", metadata.version, metadata.build)));
    window->setWindowIcon(QApplication::windowIcon());

    // The log field: read-only rather than disabled, so that it still scrolls; no caret, no
    // selection, no focus, so the user can neither edit it nor see a cursor.
    text = new QPlainTextEdit;
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::NoTextInteraction);
    text->setFocusPolicy(Qt::NoFocus);
    text->setUndoRedoEnabled(false);  // the log only grows; an undo history would double it
    logText = "Welcome to VAPLO Application!\n";
    logRows = 1;
    text->setPlainText(qtText(logText));
    const int frame = 2 * text->frameWidth();
    const int margins = 2 * static_cast<int>(text->document()->documentMargin() + 0.5);
    const int scrollBar = text->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, text);
    text->setMinimumHeight(MinLogRows * text->fontMetrics().lineSpacing() + frame + margins + scrollBar);

    startBtn = new QPushButton("Start");
    connect(startBtn, &QPushButton::clicked, this, &Gui::onStartStop);
    copyBtn = new QPushButton("Copy Connection String");
    connect(copyBtn, &QPushButton::clicked, this, &Gui::onCopy);
    copyBtn->setEnabled(false);

    connectionsTable = new QTableView;
    connectionsModel = new ConnectionsModel(*this, connectionsTable);
    connectionsTable->setModel(connectionsModel);
    // Row 0 of the grid is the header, so Qt's own headers stay hidden.
    connectionsTable->horizontalHeader()->hide();
    connectionsTable->verticalHeader()->hide();
    connectionsTable->setWordWrap(false);
    connectionsTable->setSelectionMode(QAbstractItemView::NoSelection);
    connectionsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (std::size_t c = 0; c < ColumnWidths.size(); ++c)
        connectionsTable->setColumnWidth(static_cast<int>(c), ColumnWidths[c]);

    connText = new QLineEdit;
    connText->setPlaceholderText("Paste Connection String here...");
    connText->setEnabled(false);
    connBtn = new QPushButton("Connect");
    connect(connBtn, &QPushButton::clicked, this, &Gui::onConnect);
    connBtn->setEnabled(false);
    // Attached last, so that nothing during construction triggers it.
    connect(connText, &QLineEdit::textChanged, this, &Gui::onConnTextChanged);

    auto* nodePage = new QWidget;
    auto* nodeBox = new QVBoxLayout(nodePage);
    nodeBox->addWidget(text, 1);  // the log takes the height the other rows leave
    auto* nodeButtons = new QHBoxLayout;
    nodeButtons->addWidget(startBtn);
    nodeButtons->addWidget(copyBtn);
    nodeButtons->addStretch();
    nodeBox->addLayout(nodeButtons);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto* formLabel = new QLabel("Add new connection:");
    formLabel->setTextFormat(Qt::PlainText);
    form->addRow(formLabel, connText);
    nodeBox->addLayout(form);
    auto* connectRow = new QHBoxLayout;
    connectRow->addWidget(connBtn);
    connectRow->addStretch();
    nodeBox->addLayout(connectRow);

    auto* connectionsPage = new QWidget;
    auto* fill = new QVBoxLayout(connectionsPage);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(connectionsTable);

    tabs = new QTabWidget;
    tabs->addTab(nodePage, "P2P Node");
    tabs->addTab(connectionsPage, "Connections");
    tabs->setCurrentIndex(NodeTab);
    tabs->setTabEnabled(ConnectionsTab, false);

    statusTextLabel = new QLabel("Ready.");
    statusTextLabel->setTextFormat(Qt::PlainText);
    progressbar = new QProgressBar;
    progressbar->setRange(0, 0);  // indeterminate; it animates only while shown
    progressbar->setTextVisible(false);
    progressbar->hide();

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);

    auto* content = new QVBoxLayout(window.get());
    content->addWidget(tabs, 1);
    content->addWidget(separator);
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(statusTextLabel);
    statusRow->addWidget(progressbar);
    statusRow->addStretch();
    content->addLayout(statusRow);

    window->setFixedSize(WindowWidth, WindowHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    // Closing this window (really closing, not hiding) ends the event loop.
    window->setAttribute(Qt::WA_QuitOnClose, true);
}

void Gui::installTray()
{
    trayMenu = std::make_unique<QMenu>("VAPLO");
    connect(trayMenu->addAction("Show"), &QAction::triggered, this, &Gui::showWindow);
    trayMenu->addSeparator();
    connect(trayMenu->addAction("Quit"), &QAction::triggered, this, &Gui::quit);

    tray = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
    tray->setContextMenu(trayMenu.get());
    // A left click offers the same menu as a right click.
    connect(tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) trayMenu->popup(QCursor::pos());
    });
    tray->show();

    // The window only hides on close, so only Quit and the signals end the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    window->installEventFilter(this);
}

void Gui::installSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalFds) != 0) {
        signalFds[0] = signalFds[1] = -1;
        return;  // the signals keep their default action and end the process at once
    }
    signalNotifier = std::make_unique<QSocketNotifier>(signalFds[1], QSocketNotifier::Read);
    connect(signalNotifier.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(signalFds[1], bytes, sizeof bytes) > 0) {}
        quit();
    });
    setQuitSignalHandler(onQuitSignal);
}

bool Gui::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window.get() && event->type() == QEvent::Close && tray && !quitting) {
        event->ignore();
        window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void Gui::showWindow()
{
    window->show();
    window->raise();
    window->activateWindow();
}

void Gui::quit()
{
    // Lets the close that quitting sends to the window through instead of hiding it.
    quitting = true;
    QCoreApplication::quit();
}

void Gui::stopNode()
{
    // Closing the host joins the network thread, so no callback arrives after this point.
    (void)ops.StopListen(node);
}

NodeOps DefaultNodeOps()
{
    return NodeOps{
        .Listen = node::Listen,
        .GetAddress = node::GetAddress,
        .StopListen = node::StopListen,
        .Connect = node::Connect,
        .Addrs = [](const node::Handle& host) { return host->Addrs(); },
    };
}

dnn::Callbacks Gui::callbacks()
{
    return {
        .LogInfo = [this](std::string_view info, p2p::FormatArgs args) { LogInfo(info, std::move(args)); },
        .LogError = [this](const p2p::Error& err) { LogError(err); },
        .AddPeerToList = [this](p2p::PeerInfo peer) { AddPeerToList(std::move(peer)); },
        .RemovePeerFromList = [this](p2p::PeerId id) { RemovePeerFromList(std::move(id)); },
    };
}

void Gui::act(std::function<void()> action)
{
    actions.push_back(std::move(action));
    runActions();
}

void Gui::runActions()
{
    while (!acting && !quitting && !actions.empty()) {
        std::function<void()> action = std::move(actions.front());
        actions.pop_front();
        acting = true;
        stepping = true;
        action();
        stepping = false;
        // An action that awaits its operation ends in await's finish; the others end here.
        if (!awaiting) acting = false;
    }
}

namespace {

// An operation's result, handed from the worker to the GUI thread under its own lock (which also
// shows the hand-off to ThreadSanitizer, as Qt's inner locks are not instrumented).
template <typename T>
struct Handoff
{
    std::mutex mutex;
    std::optional<T> result;

    void put(T value)
    {
        std::lock_guard lock(mutex);
        result.emplace(std::move(value));
    }
    T take()
    {
        std::lock_guard lock(mutex);
        return std::move(*result);
    }
};

}  // namespace

template <typename T>
void Gui::await(std::function<T()> work, std::function<void(T)> finish, std::function<void()> hurry,
                std::function<void(T)> leftover)
{
    auto handoff = std::make_shared<Handoff<T>>();
    awaiting = std::make_unique<QFutureWatcher<void>>();
    QFutureWatcher<void>* watcher = awaiting.get();
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, handoff, finish = std::move(finish)] {
        // The watcher is inside its own signal: it goes once the signal has returned.
        awaiting.release()->deleteLater();
        abandonAwaited = nullptr;
        stepping = true;
        finish(handoff->take());
        stepping = false;
        acting = false;
        runActions();
    });
    abandonAwaited = [watcher, handoff, hurry = std::move(hurry), leftover = std::move(leftover)] {
        if (hurry) hurry();
        watcher->waitForFinished();
        if (leftover) leftover(handoff->take());
    };
    watcher->setFuture(QtConcurrent::run([handoff, work = std::move(work)] { handoff->put(work()); }));
}

void Gui::endActions()
{
    actions.clear();
    if (abandonAwaited) std::exchange(abandonAwaited, nullptr)();
    awaiting.reset();
    acting = false;
}

void Gui::onStartStop()
{
    act([this] {
        setBusy(true);
        if (node)
            stopRunningNode();
        else
            startNode();
    });
}

void Gui::stopRunningNode()
{
    setStatus("Stopping...");
    await<p2p::Result<void>>([stop = ops.StopListen, host = node] { return stop(host); },
                             [this](p2p::Result<void> closed) {
                                 if (!closed) {
                                     LogError(closed.error());
                                     return;
                                 }
                                 node.reset();
                                 startBtn->setText("Start");
                                 tabs->setTabEnabled(ConnectionsTab, false);
                                 // node is clear already, so the change handler leaves Connect disabled.
                                 connText->setText("");
                                 connText->setEnabled(false);
                                 showLogEnd();
                                 copyBtn->setEnabled(false);
                                 setStatus("Stopped.");
                                 LogInfo("%s %s", {"Stopped.", "Start new VAPLO node with \"Start\" button."});
                                 setBusy(false);
                             },
                             nullptr, nullptr);
}

void Gui::startNode()
{
    setStatus("Starting...");
    struct Started
    {
        node::Handle host;
        std::vector<p2p::Multiaddr> addresses;
    };
    // A host whose addresses cannot be had is closed at once, so it never runs unseen.
    await<p2p::Result<Started>>(
        [ops = ops, handlers = callbacks()]() -> p2p::Result<Started> {
            p2p::Result<node::Handle> host =
                ops.Listen(handlers.LogInfo, handlers.LogError, handlers.AddPeerToList, handlers.RemovePeerFromList);
            if (!host) return host.error();
            p2p::Result<std::vector<p2p::Multiaddr>> addresses = ops.GetAddress(*host);
            if (!addresses) {
                (void)ops.StopListen(*host);
                return addresses.error();
            }
            return Started{*host, std::move(*addresses)};
        },
        [this](p2p::Result<Started> started) {
            if (!started) {
                LogError(started.error());
                return;
            }
            node = started->host;
            const std::size_t k = started->addresses.size() - 1;
            address = started->addresses[k].String();
            startBtn->setText("Stop");
            tabs->setTabEnabled(ConnectionsTab, true);
            connText->setEnabled(true);
            // The same entry of the host's list, now without the peer ID; should the list have
            // shrunk meanwhile, the full address stands in.
            const std::vector<p2p::Multiaddr> current = ops.Addrs(node);
            const std::string shown = k < current.size() ? current[k].String() : address;
            LogInfo("%s Your P2P node address: %v", {"Started.", shown});
            showLogEnd();
            copyBtn->setEnabled(true);
            setStatus("Started.");
            setBusy(false);
        },
        nullptr,
        [stop = ops.StopListen](p2p::Result<Started> started) {
            if (started) (void)stop(started->host);
        });
}

void Gui::onCopy()
{
    act([this] {
        if (address.empty()) return;
        QGuiApplication::clipboard()->setText(qtText(address));
    });
}

void Gui::onConnect()
{
    act([this] {
        // A press queued behind a stop finds no node; the button it pressed is disabled by now.
        if (!node) return;
        const std::string target = connText->text().toStdString();
        setBusy(true);
        connBtn->setEnabled(false);
        connText->setEnabled(false);
        setStatus("Connecting...");
        LogInfo("Connecting to %v...", {target});
        await<p2p::Result<void>>(
            [connect = ops.Connect, host = node, target, handlers = callbacks()] {
                return connect(host, target, handlers.LogInfo, handlers.LogError, handlers.AddPeerToList,
                               handlers.RemovePeerFromList);
            },
            [this](p2p::Result<void> connected) {
                if (!connected) {
                    LogError(connected.error());
                    connBtn->setEnabled(true);
                    connText->setEnabled(true);
                    return;
                }
                connText->setText("");
                connText->setEnabled(true);
                setBusy(false);
            },
            // At exit the host closes first, which cuts the dial short.
            [stop = ops.StopListen, host = node] { (void)stop(host); }, nullptr);
    });
}

void Gui::onConnTextChanged(const QString& newText)
{
    // Inside an action (which empties the entry) the handler is one of its steps; the user's
    // edits are actions of their own.
    if (stepping)
        applyConnText(newText);
    else
        act([this, newText] { applyConnText(newText); });
}

void Gui::applyConnText(const QString& newText) { connBtn->setEnabled(!newText.isEmpty() && node != nullptr); }

void Gui::showLogEnd()
{
    // The field already holds logText; with the cursor after the last row, this scrolls to the
    // end as setting the same text again would, without copying the whole log.
    text->setTextCursor(QTextCursor(text->document()->findBlockByNumber(static_cast<int>(logRows))));
    text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
    text->horizontalScrollBar()->setValue(0);
}

void Gui::AddPeerToList(p2p::PeerInfo peer)
{
    auto entry = std::make_shared<const p2p::PeerInfo>(std::move(peer));
    post([this, entry = std::move(entry)](std::time_t at) {
        connectionsModel->refresh(connections.size() + 1, [&] { connections.push_back(entry); });
        setStatus(p2p::Sprintf("Connected. Peer(s): %d", connections.size()));
        // Appended here rather than through LogInfo, so the entry belongs to this same step.
        const std::string last = entry->Addrs.empty() ? std::string() : entry->Addrs.back().String();
        appendLog(logentry::Info(at, "Connected to %v.", {last}));
    });
}

void Gui::RemovePeerFromList(p2p::PeerId id)
{
    post([this, id = std::move(id)](std::time_t) {
        const auto found =
            std::find_if(connections.begin(), connections.end(), [&](const auto& entry) { return entry->ID == id; });
        const std::size_t after = connections.size() - (found != connections.end() ? 1 : 0);
        connectionsModel->refresh(after, [&] {
            if (found != connections.end()) connections.erase(found);
        });
    });
}

void Gui::LogInfo(std::string_view info, p2p::FormatArgs args)
{
    std::string message = p2p::Format(info, args);
    post([this, message = std::move(message)](std::time_t at) { appendLog(logentry::Info(at, "%s", {message})); });
}

void Gui::LogError(const p2p::Error& err)
{
    post([this, err](std::time_t at) {
        setStatus("Error.");
        setBusy(false);
        appendLog(logentry::Error(at, err));
    });
}

void Gui::post(std::function<void(std::time_t now)> change)
{
    bool first = false;
    {
        std::lock_guard lock(pendingMutex);
        first = pending.empty();
        pending.push_back({std::time(nullptr), std::move(change)});
    }
    if (QThread::currentThread() == thread())
        runPending();
    else if (first)
        // Behind an earlier change a drain is already due: it runs until the queue is empty.
        QMetaObject::invokeMethod(this, &Gui::runPending, Qt::QueuedConnection);
}

void Gui::runPending()
{
    // One change at a time and in queue order. A change may post again (the GUI thread then
    // drains the rest inline); a later queued call finding nothing left does nothing.
    for (;;) {
        Change change;
        {
            std::lock_guard lock(pendingMutex);
            if (pending.empty()) break;
            change = std::move(pending.front());
            pending.pop_front();
        }
        change.apply(change.at);
    }
    showLog();
}

void Gui::appendLog(const std::string& entry)
{
    const std::size_t entryStart = logText.size();
    newestRow = logRows;
    logText += entry;
    unshownLog += entry;
    logRows += static_cast<std::size_t>(std::count(entry.begin(), entry.end(), '\n'));
    if (logText.size() > maxLogBytes) {
        const std::size_t dropped = trimLog(entryStart);
        newestRow -= dropped;
        unshownDroppedRows += dropped;
    }
}

void Gui::showLog()
{
    if (text == nullptr || (unshownLog.empty() && unshownDroppedRows == 0)) return;
    // The field gets what logText gained and loses the rows that logText lost since the last
    // time, in one edit for all the entries of a drain: no one sees the field in between, and
    // the field is not copied whole at every entry.
    QTextCursor end(text->document());
    end.movePosition(QTextCursor::End);
    end.insertText(qtText(unshownLog));
    unshownLog.clear();
    if (unshownDroppedRows > 0) {
        QTextCursor front(text->document());
        front.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(unshownDroppedRows));
        front.removeSelectedText();
        unshownDroppedRows = 0;
    }
    // The cursor goes to column 0 of the row after the log; setting it scrolls that row, and
    // the left edge, into view by the least amount.
    text->setTextCursor(QTextCursor(text->document()->findBlockByNumber(static_cast<int>(logRows))));
    // An entry taller than the field still shows its first row: rows are scroll-bar steps here.
    QScrollBar* bar = text->verticalScrollBar();
    if (bar->value() > static_cast<int>(newestRow)) bar->setValue(static_cast<int>(newestRow));
}

// Drops whole rows from the front of logText down to about trimmedLogBytes, never from keepFrom
// (the newest entry) on. Returns the number of rows dropped.
std::size_t Gui::trimLog(std::size_t keepFrom)
{
    const std::size_t lineEnd = logText.find('\n', logText.size() - std::min(trimmedLogBytes, logText.size()));
    const std::size_t cut = lineEnd == std::string::npos ? keepFrom : std::min(lineEnd + 1, keepFrom);
    const auto rows =
        static_cast<std::size_t>(std::count(logText.begin(), logText.begin() + static_cast<std::ptrdiff_t>(cut), '\n'));
    logText.erase(0, cut);
    logRows -= rows;
    return rows;
}

void Gui::setStatus(const std::string& status) { statusTextLabel->setText(qtText(status)); }

void Gui::setBusy(bool busy) { progressbar->setVisible(busy); }

}  // namespace app
