#include "sites/HealthChecks.h"

#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "core/Text.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/SiteRecords.h"

#include <memory>
#include <optional>
#include <unordered_map>

namespace tlv {

namespace {

// Follows every site of the manager through its run events and hands the pings to one pinger.
class THealthChecks final : public ISiteListObserver {
public:
    void SiteChanged(TKeltroSite&) override {}
    void RunStarted(TKeltroSite& site, TRunKind kind) override {
        TWork& work = m_work[site.Definition().SiteID];
        if (kind == TRunKind::Download && work.DownloadFollows) {
            work.DownloadFollows = false; // the backup's work goes on; its "start" was sent
            return;
        }
        work = {};
        if (kind == TRunKind::Backup)
            ping(site, work, THealthSignal::Start);
    }

    void RunEnded(TKeltroSite& site, const TRunRecord& run) override {
        const int32_t id = site.Definition().SiteID;
        TWork& work = m_work[id];
        // The download that follows a backup queues right after this; the site's work has
        // ended well only once it has arrived.
        if (run.Outcome == TRunOutcome::Success && run.Kind == TRunKind::Backup &&
            site.Definition().DownloadWhenDone) {
            work.DownloadFollows = true;
            return;
        }
        ping(site, work,
             run.Outcome == TRunOutcome::Success ? THealthSignal::Success : THealthSignal::Failure);
        m_work.erase(id);
    }

    void SiteRemoved(int32_t siteID, int) override { m_work.erase(siteID); }
    void ListReset() override { m_work.clear(); }

    bool Idle() const { return m_outstanding == 0; }

    void Finish(IUIDispatcher& ui) {
        if (!m_pinger)
            return;
        if (m_outstanding > 0) {
            const THealthCheckLimits& l = m_limits;
            const auto longestPing = l.Tries * l.TryTimeout + (l.Tries - 1) * l.Pause;
            ui.WaitFor([this] { return m_outstanding == 0; },
                       longestPing + std::chrono::seconds(2));
        }
        m_pinger.reset(); // drops what is still queued and joins the thread
        // Results dropped with the queue, or posted to a dispatcher that no longer runs them,
        // never arrive; one that does arrive later is not counted again.
        m_outstanding = 0;
        ++m_generation;
    }

    void SetLimits(const THealthCheckLimits& limits) { m_limits = limits; }

private:
    // What one site's work has sent so far.
    struct TWork {
        bool DownloadFollows = false;
        bool Warned = false; // the bad setting was logged once for this work
    };

    void ping(TKeltroSite& site, TWork& work, THealthSignal signal) {
        const int32_t id = site.Definition().SiteID;
        // Whatever goes wrong here is the ping's problem, never the run's.
        try {
            std::string text = ReadSiteSetting(DatabaseConnection(), id, kHealthCheckURLSetting);
            const bool own = !Trim(text).empty();
            if (!own)
                text = TOptionsRegistry::Instance().ReadOption(kHealthCheckURLSetting, "");
            if (Trim(text).empty())
                return;
            std::optional<THealthCheckURL> url;
            try {
                url = ParseHealthCheckURL(text);
            } catch (const EConvertError& e) {
                if (!work.Warned)
                    site.AddLogLine(std::string("Health check not sent: the ") +
                                    (own ? "site setting " : "option ") + kHealthCheckURLSetting +
                                    " " + e.what());
                work.Warned = true;
                return;
            }
            IUIDispatcher* ui = &UIDispatcher();
            if (!m_pinger)
                m_pinger = std::make_unique<THealthCheckPinger>(m_limits);
            const std::string shown = url->Masked;
            const uint64_t generation = m_generation;
            m_pinger->Ping(*url, signal, [this, ui, id, shown, generation](const auto& result) {
                std::string line =
                    std::string("Health check \"") + HealthSignalName(result.Signal) + "\" ";
                line += result.Ok ? "sent to " + shown
                                  : "to " + shown + " failed after " +
                                        std::to_string(result.Tries) + " tries: " + result.Message;
                // The pinger's thread never touches a site: the line goes over to the UI thread.
                ui->Post([this, id, line, generation] { arrived(id, line, generation); });
            });
            ++m_outstanding;
        } catch (const std::exception& e) {
            site.AddLogLine(std::string("Health check not sent: ") + e.what());
        }
    }

    // A ping's line has reached the UI thread.
    void arrived(int32_t siteID, const std::string& line, uint64_t generation) {
        if (generation != m_generation)
            return; // Finish gave up on it already
        --m_outstanding;
        TKeltroSiteManager* manager = TKeltroSiteManager::Existing();
        if (!manager)
            return;
        try {
            manager->Items(manager->IndexOfID(siteID)).AddLogLine(line);
        } catch (const EKTSiteIDNotFound&) {
            // The site was deleted meanwhile.
        }
    }

    THealthCheckLimits m_limits;
    std::unique_ptr<THealthCheckPinger> m_pinger;
    int m_outstanding = 0;     // pings handed over whose line has not reached the UI thread yet
    uint64_t m_generation = 0; // counts Finish calls
    std::unordered_map<int32_t, TWork> m_work;
};

THealthChecks g_healthChecks;

} // namespace

void WatchHealthChecks(TKeltroSiteManager& manager) {
    manager.AddListObserver(g_healthChecks);
}

bool HealthChecksIdle() {
    return g_healthChecks.Idle();
}

void FinishHealthChecks(IUIDispatcher& ui) {
    g_healthChecks.Finish(ui);
}

void SetHealthCheckLimits(const THealthCheckLimits& limits) {
    g_healthChecks.SetLimits(limits);
}

} // namespace tlv
