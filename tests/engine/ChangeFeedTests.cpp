// The site manager's change feed as a list model sees it: one observer registered on the manager
// follows additions, deletions, reloads and every visible change of every site, through the real
// peers where a worker runs.

#include "common/FtpServers.h"
#include "common/XmlRpcPeer.h"
#include "download/FTPThread.h"
#include "engine/EngineFixture.h"
#include "storage/DatabaseConnection.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

// What a window shows of a site.
auto visible(const TKeltroSite& site) {
    const TKeltroSiteMetadata& m = site.Metadata();
    return std::make_tuple(site.Definition(), m.Status, m.Response, m.LastError, m.TotalBytes,
                           m.DownloadedBytes, m.Warnings);
}
using Visible = decltype(visible(std::declval<const TKeltroSite&>()));

std::vector<int32_t> managerRows() {
    std::vector<int32_t> ids;
    for (const TKeltroSite& site : TKeltroSiteManager::Instance().Sites())
        ids.push_back(site.Definition().SiteID);
    return ids;
}

// Keeps its own rows the way a list model does and writes down every call. Any call that finds
// the rows out of step with the manager, or a site change in the middle of a removal or reset,
// is a fault: a model would be told of a row it does not have.
class FeedRecorder : public ISiteListObserver {
public:
    void SiteAdded(TKeltroSite& site, int index) override {
        rows.insert(rows.begin() + index, site.Definition().SiteID);
        names[site.Definition().SiteID] = site.Definition().SiteName;
        record("added " + site.Definition().SiteName + " @" + std::to_string(index));
    }
    void SiteAboutToBeRemoved(TKeltroSite& site, int index) override {
        if (rows.at(static_cast<size_t>(index)) != site.Definition().SiteID)
            faults.push_back("removal of a row that holds another site");
        record("removing " + site.Definition().SiteName + " @" + std::to_string(index));
        m_between = true;
    }
    void SiteRemoved(int32_t siteID, int index) override {
        m_between = false;
        rows.erase(rows.begin() + index);
        record("removed " + names[siteID] + " @" + std::to_string(index));
    }
    void ListAboutToBeReset() override {
        record("resetting");
        m_between = true;
    }
    void ListReset() override {
        m_between = false;
        rows = managerRows();
        for (const TKeltroSite& site : TKeltroSiteManager::Instance().Sites())
            names[site.Definition().SiteID] = site.Definition().SiteName;
        record("reset");
    }
    void SiteChanged(TKeltroSite& site) override {
        seen[site.Definition().SiteID] = visible(site);
        siteEvent(site, "changed " + site.Definition().SiteName + " " +
                            StatusName(site.Metadata().Status));
    }
    void LogLineAdded(TKeltroSite& site, const std::string& line) override {
        logs[site.Definition().SiteID].push_back(line);
        siteEvent(site, "log " + site.Definition().SiteName);
    }
    void LogCleared(TKeltroSite& site) override {
        logs[site.Definition().SiteID].clear();
        siteEvent(site, "log cleared " + site.Definition().SiteName);
    }

    // The events of `name`'s site and of the list, in order, without its log lines.
    std::vector<std::string> ListAndChangesOf(const std::string& name) const {
        std::vector<std::string> picked;
        for (const std::string& e : events)
            if (e.rfind("log", 0) != 0 &&
                (e.rfind("changed", 0) != 0 || e.rfind("changed " + name + " ", 0) == 0))
                picked.push_back(e);
        return picked;
    }

    std::vector<int32_t> rows;
    std::map<int32_t, std::string> names;
    std::vector<std::string> events;
    std::vector<std::string> faults;
    std::map<int32_t, Visible> seen;
    std::map<int32_t, std::vector<std::string>> logs;

private:
    void record(const std::string& event) {
        if (!m_between && rows != managerRows())
            faults.push_back("rows out of step at \"" + event + "\"");
        events.push_back(event);
    }
    void siteEvent(const TKeltroSite& site, const std::string& event) {
        if (m_between)
            faults.push_back("\"" + event + "\" inside a removal or reset");
        if (std::find(rows.begin(), rows.end(), site.Definition().SiteID) == rows.end())
            faults.push_back("\"" + event + "\" for a site that is no row");
        record(event);
    }

    bool m_between = false;
};

class ChangeFeed : public EngineTest {
protected:
    ChangeFeed() { TKeltroSiteManager::Instance().AddListObserver(feed); }
    ~ChangeFeed() override { TKeltroSiteManager::Instance().RemoveListObserver(feed); }

    static TKeltroSiteDefinition Named(const std::string& name) {
        TKeltroSiteDefinition d;
        d.SiteName = name;
        return d;
    }

    // A site stored by another program: only a reload brings it in.
    static int32_t StoreElsewhere(const std::string& name) {
        TKeltroSiteManager scratch;
        TKeltroSite site(scratch);
        site.SetDefinition(Named(name));
        site.Save();
        return site.Definition().SiteID;
    }

    // What the feed last showed of the site is what the site holds now.
    ::testing::AssertionResult SeenAsItIs(const TKeltroSite& site) {
        auto it = feed.seen.find(site.Definition().SiteID);
        if (it == feed.seen.end())
            return ::testing::AssertionFailure() << "no change of the site was told";
        if (it->second != visible(site))
            return ::testing::AssertionFailure()
                   << "the feed last showed it " << StatusName(std::get<1>(it->second))
                   << ", it is " << StatusName(site.Metadata().Status);
        return ::testing::AssertionSuccess();
    }

    FeedRecorder feed;
};

TEST_F(ChangeFeed, AddDeleteAndReloadAreToldInOrderAndReloadedSitesAreFollowed) {
    TKeltroSite& a = AddSite(Named("a"));
    TKeltroSite& b = AddSite(Named("b"));
    AddSite(Named("c"));
    a.Delete();
    b.Delete();
    EXPECT_EQ(feed.events, (std::vector<std::string>{"added a @0", "added b @1", "added c @2",
                                                     "removing a @0", "removed a @0",
                                                     "removing b @0", "removed b @0"}));

    StoreElsewhere("d");
    feed.events.clear();
    TKeltroSiteManager::Instance().Reload();
    EXPECT_EQ(feed.events, (std::vector<std::string>{"resetting", "reset"}));
    ASSERT_EQ(feed.rows, managerRows());
    ASSERT_EQ(feed.rows.size(), 2u);

    // The reloaded sites are followed without registering again.
    TKeltroSite& d = TKeltroSiteManager::Instance().Items(1);
    d.AddLogLine("hello");
    TKeltroSiteDefinition renamed = d.Definition();
    renamed.SiteName = "d renamed";
    d.SetDefinition(renamed);
    EXPECT_EQ(feed.events, (std::vector<std::string>{"resetting", "reset", "log d",
                                                     "changed d renamed Idle"}));
    EXPECT_TRUE(feed.faults.empty()) << feed.faults.front();
}

// A deleted site waits for its winding-down download worker while another site's backup keeps
// reporting. The removal is told as one step; the other site's events wait until it is over,
// and the deleted site's last events reach its own observers but never the feed.
TEST_F(ChangeFeed, DeletingASiteWhoseDownloadWindsDownKeepsTheFeedInStep) {
    XmlRpcPeer server(sandbox.Path("xmlrpc"), {"--steps", "1000000"});
    const fs::path root = sandbox.Path("ftproot");
    fs::create_directories(root);
    {
        std::ofstream part(root / "big.kta", std::ios::binary);
        part << std::string(1024 * 1024, 'x');
    }
    PyFtpServer ftp(sandbox.Path("ftp"), root, "backup", "ftp-pass", 64 * 1024);

    TKeltroSiteDefinition d;
    d.URL = "127.0.0.1" + XmlRpcPeer::Path();
    d.Port = server.Port();
    d.Username = XmlRpcPeer::User();
    d.Password = XmlRpcPeer::Password();
    d.FTPHost = "127.0.0.1";
    d.FTPPort = ftp.Port();
    d.FTPUsername = "backup";
    d.FTPPassword = "ftp-pass";
    d.FTPInitialDirectory = "/";
    d.DownloadDirectory = sandbox.Path("downloads").generic_string();
    d.SiteName = "busy";
    TKeltroSite& busy = AddSite(d);
    d.SiteName = "doomed";
    TKeltroSite& doomed = AddSite(d);

    busy.StartBackup(nullptr);
    doomed.SetBackupFilename("big.kta");
    doomed.StartDownload(nullptr);
    ASSERT_TRUE(RunUntil([&] { return doomed.Metadata().DownloadedBytes > 0; }));
    doomed.AbortDownload(); // Idle at once; the worker still has its failure to report
    ASSERT_EQ(doomed.Metadata().Status, TSiteStatus::Idle);
    ASSERT_FALSE(doomed.DownloadWorker()->Ended());

    // An observer of the site alone still hears what the site does while it is released.
    struct Own : ISiteObserver {
        explicit Own(FeedRecorder& recorder) : events(recorder.events) {}
        void SiteChanged(TKeltroSite& site) override {
            events.push_back(std::string("own ") + StatusName(site.Metadata().Status));
        }
        std::vector<std::string>& events;
    } own(feed);
    doomed.AddObserver(own);
    feed.events.clear();
    doomed.Delete();
    feed.events.push_back("returned");

    const auto& e = feed.events;
    const auto removing = std::find(e.begin(), e.end(), "removing doomed @1");
    ASSERT_NE(removing, e.end());
    EXPECT_EQ(*(removing + 1), "removed doomed @1") << "nothing comes between";
    const auto ownFailed = std::find(e.begin(), e.end(), "own Failed");
    EXPECT_NE(ownFailed, e.end()) << "the worker's last report reached the released site";
    EXPECT_LT(removing, ownFailed);
    for (auto it = removing + 2; it != e.end(); ++it)
        EXPECT_EQ(it->find("doomed"), std::string::npos) << *it;
    EXPECT_EQ(managerRows(), (std::vector<int32_t>{busy.Definition().SiteID}));
    EXPECT_EQ(feed.rows, managerRows());

    // The other site goes on being followed.
    busy.AbortBackup();
    ASSERT_TRUE(RunUntilSettled(busy));
    EXPECT_TRUE(SeenAsItIs(busy));
    EXPECT_TRUE(feed.faults.empty()) << feed.faults.front();
}

// Every change a window shows is told: after each step what the feed last showed of the site
// is what the site holds, and the lines it heard are the site's log.
TEST_F(ChangeFeed, EveryVisibleChangeIsTold) {
    XmlRpcPeer server(sandbox.Path("xmlrpc"), {"--steps", "2"});
    const fs::path root = sandbox.Path("ftproot");
    fs::create_directories(root);
    // The parts the remote API test server names.
    for (const char* extension : {".k01", ".k02", ".kta"}) {
        std::ofstream part(root / ("site-www.example.com-20240301-101500" + std::string(extension)),
                           std::ios::binary);
        part << std::string(2000, 'x');
    }
    PyFtpServer ftp(sandbox.Path("ftp"), root, "backup", "ftp-pass");
    TKeltroSiteDefinition d;
    d.SiteName = "watched";
    d.URL = "127.0.0.1" + XmlRpcPeer::Path();
    d.Port = server.Port();
    d.Username = XmlRpcPeer::User();
    d.Password = XmlRpcPeer::Password();
    d.FTPHost = "127.0.0.1";
    d.FTPPort = ftp.Port();
    d.FTPUsername = "backup";
    d.FTPPassword = "ftp-pass";
    d.FTPInitialDirectory = "/";
    d.DownloadDirectory = sandbox.Path("downloads").generic_string();
    d.DownloadWhenDone = true;
    TKeltroSite& site = AddSite(d);
    auto log = [&] { return std::vector<std::string>(site.Log().begin(), site.Log().end()); };

    SetOption("BackupQueueSize", "0");
    SetOption("DownloadQueueSize", "0");
    site.StartBackup(nullptr);
    ASSERT_EQ(site.Metadata().Status, TSiteStatus::BackupQueued);
    EXPECT_TRUE(SeenAsItIs(site)) << "queued for backup";

    SetOption("BackupQueueSize", "1");
    ASSERT_TRUE(RunUntil([&] { return site.Metadata().Status == TSiteStatus::DownloadQueued; }));
    EXPECT_GT(site.Definition().LastBackup, TKeltroSiteDefinition::DefaultSiteDate());
    EXPECT_TRUE(SeenAsItIs(site)) << "finished, LastBackup recorded, queued for download";
    EXPECT_EQ(feed.logs[site.Definition().SiteID], log());

    SetOption("DownloadQueueSize", "1");
    ASSERT_TRUE(RunUntilSettled(site));
    ASSERT_EQ(site.Metadata().Status, TSiteStatus::Idle) << site.Metadata().LastError;
    ASSERT_EQ(site.Metadata().TotalBytes, 2000);
    EXPECT_TRUE(SeenAsItIs(site)) << "downloaded";

    site.ResetProgress();
    EXPECT_TRUE(SeenAsItIs(site)) << "progress reset";
    TKeltroSiteDefinition edited = site.Definition();
    edited.Throttling = 3;
    site.SetDefinition(edited);
    EXPECT_TRUE(SeenAsItIs(site)) << "definition replaced";
    site.AddLogLine("a line of its own");
    EXPECT_EQ(feed.logs[site.Definition().SiteID], log());

    // A new run empties the log, and the feed hears that too.
    SetOption("BackupQueueSize", "0");
    site.StartBackup(nullptr);
    SetOption("BackupQueueSize", "1");
    ASSERT_TRUE(RunUntil([&] { return site.Metadata().Status == TSiteStatus::BackupRunning; }));
    site.AbortBackup();
    ASSERT_TRUE(RunUntilSettled(site));
    EXPECT_TRUE(SeenAsItIs(site)) << "aborted";
    EXPECT_EQ(feed.logs[site.Definition().SiteID], log());
    EXPECT_TRUE(feed.faults.empty()) << feed.faults.front();
}

} // namespace
} // namespace tlv::test
