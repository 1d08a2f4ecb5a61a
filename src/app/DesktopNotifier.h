#pragma once

#include "sites/SiteObserver.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QDBusServiceWatcher;

namespace tlv {

class TKeltroSiteManager;

// Tells the user at the desktop, through the desktop's notification service
// (org.freedesktop.Notifications on the session bus, so it works without a tray), when a site's
// run failed and when a site's newest copy has just become too old. Each notification offers
// "Open log" and "Back up now". A site raises at most one notification per run; more than
// kBurstLimit failures within kBurstWindow turn the further ones into a single summary, so a
// broken network does not bury the desktop. The option "DesktopNotifications" is read whenever
// something would be told, so the options dialog takes effect at once.
//
// Every call to the service is asynchronous: no notification service, or no session bus at
// all, costs one debug line and never blocks the window. UI thread only.
class TDesktopNotifier : public QObject, public ISiteListObserver {
    Q_OBJECT
public:
    // Brings the main window to the front with the site selected and its log shown; 0 asks for
    // the window alone (the summary names no single site).
    using TOpenLog = std::function<void(int32_t siteID)>;
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // Copies age without any event, and the command line may record or prune copies meanwhile.
    static constexpr int kFreshnessIntervalMs = 10 * 60 * 1000;
    static constexpr int kBurstLimit = 3;
    static constexpr std::chrono::seconds kBurstWindow{60};
    // Failures beyond the limit are gathered this long before the summary goes out, so that a
    // burst yields one summary with its full count rather than one per failure.
    static constexpr int kSummaryDelayMs = 2000;

    // Registers on `manager`'s list; the sites' freshness at this moment counts as known, so a
    // start tells nothing about sites that were stale already.
    TDesktopNotifier(TKeltroSiteManager& manager, TOpenLog openLog,
                     QDBusConnection bus = QDBusConnection::sessionBus(),
                     QObject* parent = nullptr);
    ~TDesktopNotifier() override;
    TDesktopNotifier(const TDesktopNotifier&) = delete;
    TDesktopNotifier& operator=(const TDesktopNotifier&) = delete;

    // Reads every site's freshness and tells about each site that has turned stale since the
    // last reading. The timer calls it every kFreshnessIntervalMs.
    void CheckFreshness();

    // Tests: the clock the burst window is measured on.
    void SetClock(TClock clock) { m_clock = std::move(clock); }

    // ISiteListObserver
    void SiteChanged(TKeltroSite& /*site*/) override {}
    void RunStarted(TKeltroSite& site, TRunKind kind) override;
    void RunEnded(TKeltroSite& site, const TRunRecord& run) override;
    void CopyRecorded(TKeltroSite& site, const TLocalCopy& copy) override;
    void SiteAdded(TKeltroSite& site, int index) override;
    void SiteRemoved(int32_t siteID, int index) override;
    void ListReset() override;

private slots:
    void actionInvoked(uint id, const QString& key);
    void notificationClosed(uint id, uint reason);

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    bool enabled() const;
    // The stale ones among `sites` now; nullopt, with a debug line, when the database cannot
    // tell (the last known state then stays).
    std::optional<std::unordered_set<int32_t>> staleAmong(const std::vector<TKeltroSite*>& sites);
    // Takes in the freshness of `sites`; returns the ids that turned stale.
    std::vector<int32_t> updateFreshness(const std::vector<TKeltroSite*>& sites);
    std::vector<TKeltroSite*> allSites() const;
    TKeltroSite* siteByID(int32_t siteID) const;

    void notifyFailure(const TKeltroSite& site, const TRunRecord& run, bool turnedStale);
    void notifyStale(const std::vector<int32_t>& siteIDs);
    QString staleLine(const TKeltroSite& site) const;
    void sendSummary();
    // Sends one notification; `siteID` is what its actions act on (0: none).
    void send(int32_t siteID, const QString& summary, const QString& body, uint replaces = 0);
    QString bodyText(const QString& text) const;
    void queryCapabilities();
    void backUpNow(int32_t siteID);
    void unavailable(const QString& reason);

    TKeltroSiteManager& m_manager;
    TOpenLog m_openLog;
    QDBusConnection m_bus;
    TClock m_clock;
    QTimer m_freshnessTimer;
    QTimer m_summaryTimer;
    QDBusServiceWatcher* m_serviceWatcher;

    // A site's run as the user sees it: a backup and the download it queues on success are one
    // run, told about at most once.
    struct TRunState {
        bool Told = false;
        bool BackupAwaitsDownload = false;
    };
    std::unordered_map<int32_t, TRunState> m_runs;
    std::unordered_set<int32_t> m_stale;
    // The failures of the burst window: when, and which site.
    std::deque<std::pair<TimePoint, int32_t>> m_recentFailures;
    // Our notifications still on the desktop, by the service's id: the site their actions act
    // on (0 for a summary). Ids are the service's; a new service starts them afresh.
    std::map<uint, int32_t> m_shown;
    uint m_summaryID = 0;
    // The service renders the body as markup, so site names and errors must be escaped.
    bool m_bodyMarkup = false;
    bool m_toldUnavailable = false;
};

} // namespace tlv
