// bench_mainform: the main window at scale, on the Qt platform in QT_QPA_PLATFORM (offscreen
// when unset; run it under xvfb-run with QT_QPA_PLATFORM=xcb for a real X server).
//
// 1. Start to the first painted grid over a database of 10,000 sites, each run in a fresh
//    process, beside `tolvane-cli sites` on the same database; cold (the database file dropped
//    from the page cache first) and warm.
// 2. Four sites back up and download at once from the test servers (pyftpdlib, parts large
//    enough for the downloads to last) while the grid scrolls every 50 ms: the longest event handled on the UI
//    thread, the longest hand-over drain of worker events, and per second the grid's repaints
//    and the model's dataChanged signals, first without scrolling and then with it. The
//    downloads write 6 GiB into the temporary folder, removed at the end.
//
//   bench_mainform [--runs N] [--sites N]
//   bench_mainform --start            one start (run by the first phase)
#include "app/QtDispatcher.h"
#include "common/FtpServers.h"
#include "common/XmlRpcPeer.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/Paths.h"
#include "ui/MainForm.h"
#include "ui/SiteListModel.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <time.h>
#include <utility>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tlv;
using tlv::test::PyFtpServer;
using tlv::test::XmlRpcPeer;
using Clock = std::chrono::steady_clock;

namespace {

// The busy sites sit a few rows down, so that a scroll of a few rows keeps them in view.
constexpr int kFirstBusyRow = 5;
constexpr int kBusySites = 4;
constexpr int kScrollRows = 4;
constexpr int kScrollIntervalMs = 50;
constexpr double kQuietSeconds = 2;
constexpr double kScrollSeconds = 3;
// Each site fetches three parts of this size at full speed: the server's rate limit sends in
// bursts a second or two apart, which would starve the progress reports the bench is about.
constexpr std::size_t kPartBytes = std::size_t{512} << 20;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Times every event the UI thread handles: only the outermost one of nested deliveries counts,
// since that is how long the loop was away. Also reports the grid's first paint when asked.
class TTimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        // Paints arrive nested inside the window's update request.
        if (m_depth > 0) {
            const bool result = QApplication::notify(receiver, event);
            if (event->type() == QEvent::Paint && receiver == Viewport && OnFirstPaint)
                std::exchange(OnFirstPaint, nullptr)();
            return result;
        }
        // Taken first: the event may delete its receiver.
        const char* className = receiver->metaObject()->className();
        const QString objectName = receiver->objectName();
        const int type = static_cast<int>(event->type());
        const bool drain = receiver == Dispatcher;
        ++m_depth;
        const auto start = Clock::now();
        const double cpuStart = threadCpuMs();
        const bool result = QApplication::notify(receiver, event);
        const double ms = msSince(start);
        const double cpu = threadCpuMs() - cpuStart;
        --m_depth;
        if (Measuring) {
            // On a shared machine the wall time includes waits for a core; the thread's CPU
            // time tells the handler's own cost apart.
            if (ms > Longest) {
                Longest = ms;
                LongestWhat = describe(className, objectName, type);
            }
            if (cpu > LongestCpu) {
                LongestCpu = cpu;
                LongestCpuWhat = describe(className, objectName, type);
            }
            Over16 += ms > 16;
            if (drain) {
                LongestDrain = std::max(LongestDrain, ms);
                ++Drains;
            }
        }
        return result;
    }

    bool Measuring = false;
    double Longest = 0;
    std::string LongestWhat;
    double LongestCpu = 0;
    std::string LongestCpuWhat;
    int Over16 = 0;
    double LongestDrain = 0;
    int Drains = 0;
    const QObject* Dispatcher = nullptr;
    const QObject* Viewport = nullptr;
    std::function<void()> OnFirstPaint;

private:
    static double threadCpuMs() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    static std::string describe(const char* className, const QString& objectName, int type) {
        std::string what = className;
        if (!objectName.isEmpty())
            what += " " + objectName.toStdString();
        return what + ", event " + std::to_string(type);
    }

    int m_depth = 0;
};

QTableView* gridOf(TMainForm& form) { return form.findChild<QTableView*>("SitesGrid"); }

// One start as the desktop program makes it, up to the grid's first paint. Prints the steady
// clock at the paint (comparable with the parent's) and the milliseconds since the window's
// creation began, then leaves at once: saving 10,000 unchanged sites is not part of the start.
int startOnce(int argc, char** argv) {
    TTimedApplication app(argc, argv);
    TQtDispatcher dispatcher;
    SetUIDispatcher(&dispatcher);
    BackupQueue();
    DownloadQueue();
    const auto formStart = Clock::now();
    TMainForm form;
    app.Viewport = gridOf(form)->viewport();
    app.OnFirstPaint = [&] {
        const auto now = Clock::now();
        std::printf("%lld %.3f\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               now.time_since_epoch())
                                               .count()),
                    std::chrono::duration<double, std::milli>(now - formStart).count());
        std::fflush(stdout);
        _exit(0);
    };
    form.show();
    QTimer::singleShot(30000, [] { _exit(3); });
    return app.exec();
}

// Drops the file from the page cache, so the next reader finds it on disk.
void evict(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct TStart {
    double process = 0; // from the parent's fork to the first paint
    double form = 0;    // from the window's creation to the first paint
};

TStart timeWindowStart(const std::string& self) {
    const auto start = Clock::now();
    FILE* out = ::popen(("'" + self + "' --start").c_str(), "r");
    if (!out)
        throw std::runtime_error("cannot start " + self);
    long long paintedUs = 0;
    TStart result;
    const int fields = std::fscanf(out, "%lld %lf", &paintedUs, &result.form);
    if (::pclose(out) != 0 || fields != 2)
        throw std::runtime_error("the window's start failed");
    const auto startUs =
        std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    result.process = static_cast<double>(paintedUs - startUs) / 1000.0;
    return result;
}

double timeCliSites() {
    const auto start = Clock::now();
    const std::string command = "'" + std::string(TOLVANE_CLI) + "' sites > /dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("tolvane-cli sites failed");
    return msSince(start);
}

TKeltroSiteDefinition siteDefinition(int n, const XmlRpcPeer& server, const PyFtpServer& ftp,
                                     const fs::path& downloads) {
    const std::string tag = std::to_string(n);
    TKeltroSiteDefinition d;
    d.SiteName = "Customer site number " + tag;
    d.URL = "127.0.0.1" + XmlRpcPeer::Path();
    d.Port = server.Port();
    d.Username = XmlRpcPeer::User();
    d.Password = XmlRpcPeer::Password();
    d.Profile = 1;
    d.FTPHost = "127.0.0.1";
    d.FTPPort = ftp.Port();
    d.FTPUsername = "backup";
    d.FTPPassword = "pw";
    d.FTPInitialDirectory.assign(1, '/'); // (GCC 12 warns wrongly on assigning "/")
    d.DownloadDirectory = (downloads / tag).string();
    d.DownloadWhenDone = true;
    d.ScheduleEnabled = false;
    d.LastBackup = TDateTime::Encode(2026, 1 + n % 12, 1 + n % 28, n % 24, n % 60, n % 60);
    return d;
}

void createDatabase(int count, const XmlRpcPeer& server, const PyFtpServer& ftp,
                    const fs::path& downloads) {
    auto& manager = TKeltroSiteManager::Instance();
    for (int n = 0; n < count; ++n) {
        auto site = std::make_unique<TKeltroSite>(manager);
        site->SetDefinition(siteDefinition(n, server, ftp, downloads));
        manager.Add(std::move(site));
    }
    manager.SaveAll();
    TKeltroSiteManager::Release();
    TOptionsRegistry::Release();
    ReleaseDatabaseConnection();
}

void startupPhase(const std::string& self, const fs::path& database, int runs, int count) {
    std::vector<double> coldProcess, coldForm, warmProcess, warmForm, coldCli, warmCli;
    timeWindowStart(self); // the libraries into the cache for every run alike
    for (int run = 0; run < runs; ++run) {
        evict(database);
        TStart cold = timeWindowStart(self);
        TStart warm = timeWindowStart(self);
        coldProcess.push_back(cold.process);
        coldForm.push_back(cold.form);
        warmProcess.push_back(warm.process);
        warmForm.push_back(warm.form);
        evict(database);
        coldCli.push_back(timeCliSites());
        warmCli.push_back(timeCliSites());
    }
    std::printf("Start over %d sites, median of %d runs (cold: the database file dropped from "
                "the page cache; the program's libraries stay cached):\n",
                count, runs);
    std::printf("  window, process start to first grid paint:  cold %7.1f ms, warm %7.1f ms "
                "(target < 1000)\n",
                median(coldProcess), median(warmProcess));
    std::printf("  window, creation to first grid paint:       cold %7.1f ms, warm %7.1f ms\n",
                median(coldForm), median(warmForm));
    std::printf("  tolvane-cli sites, whole run:               cold %7.1f ms, warm %7.1f ms\n",
                median(coldCli), median(warmCli));
    std::fflush(stdout);
}

struct TWindowFigures {
    double seconds = 0;
    int paints = 0;
    int changes = 0;
    int scrolls = 0;
    double longest = 0;
    std::string longestWhat;
    double longestCpu = 0;
    std::string longestCpuWhat;
    int over16 = 0;
    double longestDrain = 0;
    int drains = 0;
};

void printWindow(const char* name, const TWindowFigures& f) {
    std::printf("  %s (%.1f s): longest UI event %.1f ms wall (%s), %d over 16 ms; longest in "
                "CPU time %.1f ms (%s); longest drain %.1f ms wall of %d; grid paints %.1f/s (%d "
                "scroll steps/s); dataChanged %.1f/s\n",
                name, f.seconds, f.longest, f.longestWhat.c_str(), f.over16, f.longestCpu,
                f.longestCpuWhat.c_str(), f.longestDrain, f.drains, f.paints / f.seconds,
                static_cast<int>(f.scrolls / f.seconds), f.changes / f.seconds);
}

int progressPhase(int argc, char** argv) {
    TTimedApplication app(argc, argv);
    TQtDispatcher dispatcher;
    SetUIDispatcher(&dispatcher);
    app.Dispatcher = &dispatcher;
    BackupQueue();
    DownloadQueue();
    auto form = std::make_unique<TMainForm>();
    // After the window: its first use of the catalogue reloads the options.
    TOptionsRegistry::Instance().WriteOption("BackupQueueSize", std::to_string(kBusySites));
    TOptionsRegistry::Instance().WriteOption("DownloadQueueSize", std::to_string(kBusySites));
    form->SetTrayProbe([] { return false; });
    form->resize(800, 760);
    form->show();
    QTableView* grid = gridOf(*form);
    auto* model = static_cast<TSiteListModel*>(grid->model());
    int paints = 0;
    int changes = 0;
    int scrolls = 0;
    struct TPaintCounter : QObject {
        int* Count;
        explicit TPaintCounter(int* count) : Count(count) {}
        bool eventFilter(QObject*, QEvent* event) override {
            *Count += event->type() == QEvent::Paint;
            return false;
        }
    } counter(&paints);
    grid->viewport()->installEventFilter(&counter);
    QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++changes; });

    grid->selectionModel()->select(
        QItemSelection(model->index(kFirstBusyRow, 0),
                       model->index(kFirstBusyRow + kBusySites - 1, TSiteListModel::ColumnCount - 1)),
        QItemSelectionModel::ClearAndSelect);
    grid->selectionModel()->setCurrentIndex(model->index(kFirstBusyRow, 0),
                                            QItemSelectionModel::NoUpdate);
    form->findChild<QAction*>("BackupSiteAction")->trigger();

    auto busy = [&](TSiteStatus status) {
        int n = 0;
        for (int row = kFirstBusyRow; row < kFirstBusyRow + kBusySites; ++row)
            n += model->SiteOfRow(row)->Metadata().Status == status;
        return n;
    };
    auto runFor = [&](double seconds) {
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    };
    auto measure = [&](double seconds) {
        paints = changes = scrolls = 0;
        app.Longest = app.LongestCpu = app.LongestDrain = 0;
        app.Over16 = app.Drains = 0;
        app.Measuring = true;
        const auto start = Clock::now();
        runFor(seconds);
        app.Measuring = false;
        return TWindowFigures{msSince(start) / 1000, paints,          changes,
                              scrolls,               app.Longest,     app.LongestWhat,
                              app.LongestCpu,        app.LongestCpuWhat, app.Over16,
                              app.LongestDrain,      app.Drains};
    };

    const auto waitStart = Clock::now();
    while (busy(TSiteStatus::Downloading) < kBusySites) {
        if (msSince(waitStart) > 60000) {
            std::fprintf(stderr, "the four downloads did not run at once\n");
            for (int row = kFirstBusyRow; row < kFirstBusyRow + kBusySites; ++row) {
                const TKeltroSite& site = *model->SiteOfRow(row);
                std::fprintf(stderr, "  %s: status %d, %s\n", site.Definition().SiteName.c_str(),
                             static_cast<int>(site.Metadata().Status),
                             site.Metadata().LastError.c_str());
                for (const auto& line : site.Log())
                    std::fprintf(stderr, "    %s\n", line.c_str());
            }
            return 1;
        }
        runFor(0.02);
    }
    const TWindowFigures quiet = measure(kQuietSeconds);
    QTimer scroller;
    scroller.setInterval(kScrollIntervalMs);
    QObject::connect(&scroller, &QTimer::timeout, [&] {
        QScrollBar* bar = grid->verticalScrollBar();
        bar->setValue(bar->value() == 0 ? kScrollRows : 0);
        ++scrolls;
    });
    scroller.start();
    const TWindowFigures scrolling = measure(kScrollSeconds);
    scroller.stop();
    const bool overlapped = busy(TSiteStatus::Downloading) == kBusySites;

    std::printf("Four downloads reporting progress (platform %s, %d ms progress interval of "
                "the worker, %d ms repaint interval of the grid):\n",
                qPrintable(QGuiApplication::platformName()), 100,
                TSiteListModel::kRepaintIntervalMs);
    printWindow("still grid", quiet);
    printWindow("scrolling ", scrolling);
    const double progressPaints = std::max(0.0, scrolling.paints / scrolling.seconds -
                                                    scrolling.scrolls / scrolling.seconds);
    std::printf("  grid paints not caused by scrolling: still %.1f/s, scrolling about %.1f/s "
                "(target <= 20/s)\n",
                quiet.paints / quiet.seconds, progressPaints);
    const double longest = std::max(quiet.longest, scrolling.longest);
    const double longestCpu = std::max(quiet.longestCpu, scrolling.longestCpu);
    std::printf("  longest UI-thread event %.1f ms wall, %.1f ms CPU (target <= 16; the wall "
                "figure includes waits for a core the downloads keep busy)%s\n",
                longest, longestCpu,
                overlapped ? "" : "; a download ended before the measurement did");

    const auto settleStart = Clock::now();
    while (busy(TSiteStatus::Idle) + busy(TSiteStatus::Failed) < kBusySites &&
           msSince(settleStart) < 120000)
        runFor(0.05);
    const int failed = busy(TSiteStatus::Failed);
    form.reset();
    SetUIDispatcher(nullptr);
    if (failed > 0) {
        std::fprintf(stderr, "%d of the sites failed\n", failed);
        return 1;
    }
    const bool met =
        longestCpu <= 16 && quiet.paints / quiet.seconds <= 20 && progressPaints <= 20;
    std::printf("  targets (handler CPU time, repaints): %s; in wall time: %s\n",
                met ? "met" : "MISSED", met && longest <= 16 ? "met" : "MISSED");
    return met ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc == 2 && std::string(argv[1]) == "--start")
        return startOnce(argc, argv);
    int runs = 5;
    int count = 10'000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--sites")
            count = std::max(kFirstBusyRow + kBusySites, std::atoi(argv[i + 1]));
    }
    std::string pattern = (fs::temp_directory_path() / "tolvane-bench-ui-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path work(pattern);
    int status = 0;
    try {
        // The children and tolvane-cli find the database where the program does.
        setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
        SetProgramPath((work / "tolvane").string());
        const fs::path root = work / "ftproot";
        fs::create_directories(root);
        for (const char* part : {".k01", ".k02", ".kta"})
            std::ofstream(root / (std::string("site-www.example.com-20240301-101500") + part))
                << std::string(kPartBytes, 'x');
        XmlRpcPeer server(work / "xmlrpc", {"--steps", "2"});
        PyFtpServer ftp(work / "ftp", root, "backup", "pw");
        createDatabase(count, server, ftp, work / "downloads");
        startupPhase(fs::read_symlink("/proc/self/exe").string(), DatabaseFilePath(), runs,
                     count);
        status = progressPhase(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mainform: %s\n", e.what());
        status = 1;
    }
    TKeltroSiteManager::Release();
    TOptionsRegistry::Release();
    ReleaseDatabaseConnection();
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
