#include "app/DesktopNotifier.h"

#include "core/Convert.h"
#include "core/Text.h"
#include "core/UnixTime.h"
#include "sites/Freshness.h"
#include "sites/KeltroSite.h"
#include "sites/SiteErrors.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"
#include "ui/OptionsForm.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace tlv {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kOpenLog = QStringLiteral("open-log");
const QString kBackUpNow = QStringLiteral("backup-now");
// The installed icon and desktop entry share the program's id.
const QString kDesktopID = QStringLiteral("org.tolvane.Tolvane");
// Ids of notifications the service never reported closed are forgotten beyond this many, so a
// service that keeps no account of closing cannot make the list grow for ever.
constexpr size_t kMaxShown = 64;
// A summary names at most this many sites; the count says how many there were.
constexpr int kMaxNamesInSummary = 8;

QString text(const std::string& value) { return QString::fromStdString(value); }

QString translated(const char* key, const std::vector<std::string>& args = {}) {
    return text(FormatTemplate(Translate(key), args));
}

} // namespace

TDesktopNotifier::TDesktopNotifier(TKeltroSiteManager& manager, TOpenLog openLog,
                                   QDBusConnection bus, QObject* parent)
    : QObject(parent), m_manager(manager), m_openLog(std::move(openLog)), m_bus(std::move(bus)),
      m_clock([] { return std::chrono::steady_clock::now(); }),
      m_serviceWatcher(new QDBusServiceWatcher(kService, m_bus,
                                               QDBusServiceWatcher::WatchForOwnerChange, this)) {
    updateFreshness(allSites());
    m_manager.AddListObserver(*this);

    m_freshnessTimer.setInterval(kFreshnessIntervalMs);
    connect(&m_freshnessTimer, &QTimer::timeout, this, &TDesktopNotifier::CheckFreshness);
    m_freshnessTimer.start();
    m_summaryTimer.setSingleShot(true);
    m_summaryTimer.setInterval(kSummaryDelayMs);
    connect(&m_summaryTimer, &QTimer::timeout, this, &TDesktopNotifier::sendSummary);

    if (!m_bus.isConnected()) {
        unavailable(QStringLiteral("no session bus"));
        return;
    }
    // Any sender: the service's signals come from its unique name, and matching on the
    // well-known one would cost a blocking look-up of its owner. Only ids of ours count, and the
    // ids are forgotten whenever the service changes hands.
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(actionInvoked(uint, QString)));
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(notificationClosed(uint, uint)));
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        m_shown.clear();
        m_summaryID = 0;
        m_toldUnavailable = false;
        queryCapabilities();
    });
    queryCapabilities();
}

TDesktopNotifier::~TDesktopNotifier() {
    if (TKeltroSiteManager::Existing() == &m_manager)
        m_manager.RemoveListObserver(*this);
}

// ---- Sites -------------------------------------------------------------------------------------

std::vector<TKeltroSite*> TDesktopNotifier::allSites() const {
    std::vector<TKeltroSite*> sites;
    for (TKeltroSite& site : m_manager.Sites())
        sites.push_back(&site);
    return sites;
}

TKeltroSite* TDesktopNotifier::siteByID(int32_t siteID) const {
    try {
        return &m_manager.Items(m_manager.IndexOfID(siteID));
    } catch (const EKTSiteIDNotFound&) {
        return nullptr;
    }
}

void TDesktopNotifier::SiteAdded(TKeltroSite& site, int /*index*/) { updateFreshness({&site}); }

void TDesktopNotifier::SiteRemoved(int32_t siteID, int /*index*/) {
    m_stale.erase(siteID);
    m_runs.erase(siteID);
}

void TDesktopNotifier::ListReset() {
    m_stale.clear();
    m_runs.clear();
    updateFreshness(allSites());
}

// ---- Freshness ---------------------------------------------------------------------------------

std::optional<std::unordered_set<int32_t>> TDesktopNotifier::staleAmong(
    const std::vector<TKeltroSite*>& sites) {
    std::vector<const TKeltroSiteDefinition*> definitions;
    for (const TKeltroSite* site : sites)
        definitions.push_back(&site->Definition());
    try {
        return StaleSiteIDs(DatabaseConnection(), definitions, UnixNow());
    } catch (const std::exception& error) {
        // A database locked by another process now is read again at the next check.
        qDebug("tolvane: freshness not read for the notifications: %s", error.what());
        return std::nullopt;
    }
}

std::vector<int32_t> TDesktopNotifier::updateFreshness(const std::vector<TKeltroSite*>& sites) {
    std::vector<int32_t> turned;
    if (sites.empty())
        return turned;
    const auto stale = staleAmong(sites);
    if (!stale)
        return turned;
    for (const TKeltroSite* site : sites) {
        const int32_t id = site->Definition().SiteID;
        if (!stale->contains(id))
            m_stale.erase(id);
        else if (m_stale.insert(id).second)
            turned.push_back(id);
    }
    return turned;
}

void TDesktopNotifier::CheckFreshness() {
    // A site in the middle of a run is judged when the run ends, and told about once for it.
    std::vector<TKeltroSite*> sites = allSites();
    std::erase_if(sites, [](const TKeltroSite* site) { return !site->IsNotBusy(); });
    const std::vector<int32_t> turned = updateFreshness(sites);
    if (turned.empty() || !enabled())
        return;
    notifyStale(turned);
}

void TDesktopNotifier::CopyRecorded(TKeltroSite& site, const TLocalCopy& /*copy*/) {
    // A new copy makes the site fresh; the run's end that follows tells what there is to tell.
    updateFreshness({&site});
}

// ---- Runs --------------------------------------------------------------------------------------

void TDesktopNotifier::RunStarted(TKeltroSite& site, TRunKind kind) {
    TRunState& state = m_runs[site.Definition().SiteID];
    if (kind == TRunKind::Download && state.BackupAwaitsDownload) {
        state.BackupAwaitsDownload = false;
        return;
    }
    state = {};
}

void TDesktopNotifier::RunEnded(TKeltroSite& site, const TRunRecord& run) {
    TRunState& state = m_runs[site.Definition().SiteID];
    state.BackupAwaitsDownload = run.Kind == TRunKind::Backup &&
                                 run.Outcome == TRunOutcome::Success &&
                                 site.Definition().DownloadWhenDone;
    // A backup whose download follows is judged with the copy that download brings: told
    // now, the site would be reported stale minutes before it is fresh again.
    const bool turnedStale = !state.BackupAwaitsDownload && !updateFreshness({&site}).empty();
    if (state.Told || run.Outcome == TRunOutcome::Aborted)
        return;
    if (run.Outcome == TRunOutcome::Failure) {
        state.Told = true;
        if (enabled())
            notifyFailure(site, run, turnedStale);
    } else if (turnedStale) {
        state.Told = true;
        if (enabled())
            notifyStale({site.Definition().SiteID});
    }
}

// ---- What is told ------------------------------------------------------------------------------

bool TDesktopNotifier::enabled() const {
    try {
        return ReadBoolOption(kDesktopNotificationsOption, kDesktopNotificationsDefault);
    } catch (const std::exception&) {
        // A value no version wrote: the user never turned them off.
        return StrToBool(kDesktopNotificationsDefault);
    }
}

QString TDesktopNotifier::staleLine(const TKeltroSite& site) const {
    const std::string& name = site.Definition().SiteName;
    try {
        const int days = SiteStaleAfterDays(DatabaseConnection(), site.Definition().SiteID);
        return translated("NOTIFY_STALEBODY", {name, std::to_string(days)});
    } catch (const std::exception&) {
        // A threshold that does not read counts as stale; the name alone says which site.
        return text(name);
    }
}

void TDesktopNotifier::notifyFailure(const TKeltroSite& site, const TRunRecord& run,
                                     bool turnedStale) {
    const int32_t id = site.Definition().SiteID;
    const TimePoint now = m_clock();
    while (!m_recentFailures.empty() && now - m_recentFailures.front().first >= kBurstWindow)
        m_recentFailures.pop_front();
    m_recentFailures.emplace_back(now, id);
    if (m_recentFailures.size() > static_cast<size_t>(kBurstLimit)) {
        if (!m_summaryTimer.isActive())
            m_summaryTimer.start();
        return;
    }
    QString body = translated("NOTIFY_FAILEDBODY", {site.Definition().SiteName, run.Error});
    if (turnedStale)
        body += "\n" + staleLine(site);
    send(id,
         TranslateText(run.Kind == TRunKind::Download ? "NOTIFY_DOWNLOADFAILED"
                                                      : "NOTIFY_BACKUPFAILED"),
         body);
}

void TDesktopNotifier::notifyStale(const std::vector<int32_t>& siteIDs) {
    std::vector<const TKeltroSite*> sites;
    for (int32_t id : siteIDs)
        if (const TKeltroSite* site = siteByID(id))
            sites.push_back(site);
    if (sites.size() <= static_cast<size_t>(kBurstLimit)) {
        for (const TKeltroSite* site : sites)
            send(site->Definition().SiteID, TranslateText("NOTIFY_STALE"), staleLine(*site));
        return;
    }
    // Many at once (a lowered threshold, a program that slept for days): one line for all.
    QStringList names;
    for (const TKeltroSite* site : sites)
        if (names.size() < kMaxNamesInSummary)
            names << text(site->Definition().SiteName);
    send(0, translated("NOTIFY_SITESSTALE", {std::to_string(sites.size())}),
         names.join(", ") + (sites.size() > static_cast<size_t>(names.size()) ? ", …" : ""));
}

void TDesktopNotifier::sendSummary() {
    const TimePoint now = m_clock();
    while (!m_recentFailures.empty() && now - m_recentFailures.front().first >= kBurstWindow)
        m_recentFailures.pop_front();
    if (m_recentFailures.size() <= static_cast<size_t>(kBurstLimit) || !enabled())
        return;
    QStringList names;
    std::unordered_set<int32_t> named;
    for (const auto& [when, id] : m_recentFailures)
        if (named.insert(id).second && names.size() < kMaxNamesInSummary)
            if (const TKeltroSite* site = siteByID(id))
                names << text(site->Definition().SiteName);
    const bool more = named.size() > static_cast<size_t>(names.size());
    // A summary still on the desktop is replaced, so a long burst stays one notification.
    const uint replaces = m_shown.contains(m_summaryID) ? m_summaryID : 0;
    send(0, translated("NOTIFY_SITESFAILED", {std::to_string(m_recentFailures.size())}),
         names.join(", ") + (more ? ", …" : ""), replaces);
}

// ---- The notification service ------------------------------------------------------------------

QString TDesktopNotifier::bodyText(const QString& plain) const {
    // Site names and server errors may hold "<" or "&", which a service reading markup would
    // take for tags, or reject the notification over.
    return m_bodyMarkup ? plain.toHtmlEscaped() : plain;
}

void TDesktopNotifier::send(int32_t siteID, const QString& summary, const QString& body,
                            uint replaces) {
    if (!m_bus.isConnected()) {
        unavailable(QStringLiteral("no session bus"));
        return;
    }
    const QStringList actions = {kOpenLog, TranslateText("NOTIFY_ACTION_OPENLOG"), kBackUpNow,
                                 TranslateText("NOTIFY_ACTION_BACKUPNOW")};
    const QStringList summaryActions = {kOpenLog, TranslateText("NOTIFY_ACTION_OPENLOG")};
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), kDesktopID);
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("Notify"));
    call << QStringLiteral("Tolvane") << replaces << kDesktopID << summary << bodyText(body)
         << (siteID != 0 ? actions : summaryActions) << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, siteID](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) {
                    unavailable(reply.error().message());
                    return;
                }
                m_toldUnavailable = false;
                const uint id = reply.value();
                m_shown[id] = siteID;
                if (siteID == 0)
                    m_summaryID = id;
                while (m_shown.size() > kMaxShown)
                    m_shown.erase(m_shown.begin());
            });
}

void TDesktopNotifier::queryCapabilities() {
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                             QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QStringList> reply = *finished;
                // Without an answer the body goes plain: a missing service says so when asked
                // for a notification, not at start-up.
                m_bodyMarkup = !reply.isError() &&
                               reply.value().contains(QStringLiteral("body-markup"));
            });
}

void TDesktopNotifier::unavailable(const QString& reason) {
    if (std::exchange(m_toldUnavailable, true))
        return;
    qDebug("tolvane: desktop notifications unavailable: %s", qPrintable(reason));
}

void TDesktopNotifier::notificationClosed(uint id, uint /*reason*/) { m_shown.erase(id); }

void TDesktopNotifier::actionInvoked(uint id, const QString& key) {
    const auto found = m_shown.find(id);
    if (found == m_shown.end())
        return; // another program's notification
    const int32_t siteID = found->second;
    if (key == kOpenLog) {
        if (m_openLog)
            m_openLog(siteID);
    } else if (key == kBackUpNow && siteID != 0) {
        backUpNow(siteID);
    }
}

void TDesktopNotifier::backUpNow(int32_t siteID) {
    TKeltroSite* site = siteByID(siteID);
    if (!site)
        return; // deleted since
    if (!site->IsNotBusy()) {
        // Already at work, queued or downloading: the request is met as it is.
        qDebug("tolvane: \"Back up now\" ignored, the site is busy: %s",
               site->Definition().SiteName.c_str());
        return;
    }
    try {
        site->StartBackup(nullptr);
    } catch (const std::exception& error) {
        // The site shows its own failures; what stops the start before that goes to the log.
        qWarning("tolvane: the backup of %s could not start: %s",
                 site->Definition().SiteName.c_str(), error.what());
    }
}

} // namespace tlv
