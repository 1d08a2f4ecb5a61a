// A download of an older backup in its two halves, as the administration window runs them: the
// remote query on a worker with a copy of the definition, then the UI-thread step on the site as
// the site manager holds it by then.

#include "common/XmlRpcPeer.h"
#include "engine/EngineFixture.h"
#include "sites/BackupAdministration.h"

#include <future>

namespace tlv::test {
namespace {

class BackupAdministration : public EngineTest {
protected:
    TKeltroSite& AddSiteOf(const XmlRpcPeer& server) {
        TKeltroSiteDefinition d;
        d.SiteName = "older backups";
        d.URL = "127.0.0.1" + XmlRpcPeer::Path();
        d.Port = server.Port();
        d.Username = XmlRpcPeer::User();
        d.Password = XmlRpcPeer::Password();
        d.FTPHost = "127.0.0.1";
        d.FTPPort = FreeLoopbackPort(); // the download itself is not the point here
        d.DownloadDirectory = sandbox.Path("downloads").string();
        return AddSite(d);
    }

    // Both remote queries on a worker thread, as a window's worker runs them.
    static TBackupArchives QueryOnWorker(const TKeltroSiteDefinition& definition) {
        return std::async(std::launch::async, [definition] {
                   const TBackupListOutcome list = QueryBackups(definition);
                   EXPECT_TRUE(list.Success) << list.ErrorMessage;
                   if (list.Backups.empty())
                       return TBackupArchives{};
                   return QueryBackupArchives(definition, list.Backups.front(), {});
               })
            .get();
    }
};

TEST_F(BackupAdministration, TheSiteGetsTheNamesOfItsApiAndJoinsTheDownloadQueue) {
    const struct {
        const char* version;
        std::vector<std::string> calls;
        TKeltroBackupFilenames fetched; // what the site's download fetches
    } cases[] = {
        {"2.0", {"keltro.getBackups", "keltro.getAPI"}, {"site-www.example.com-backup-3.kta"}},
        {"2.1",
         {"keltro.getBackups", "keltro.getAPI", "keltro.getParts"},
         {"site-www.example.com-backup-3.k01", "site-www.example.com-backup-3.k02",
          "site-www.example.com-backup-3.kta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        XmlRpcPeer server(sandbox.Path(std::string("xmlrpc ") + c.version),
                          {"--api-version", c.version});
        TKeltroSite& site = AddSiteOf(server);
        const int32_t id = site.Definition().SiteID;

        const TBackupArchives archives = QueryOnWorker(site.Definition());
        ASSERT_TRUE(archives.Success) << archives.ErrorMessage;
        EXPECT_EQ(server.Calls(), c.calls);

        StartBackupDownload(id, archives, this);
        EXPECT_EQ(site.BackupFilenames(), c.fetched);
        ASSERT_FALSE(recorder.StatusesOf(id).empty());
        EXPECT_EQ(recorder.StatusesOf(id).front(), TSiteStatus::DownloadQueued);
        ASSERT_TRUE(RunUntilSettled(site));
    }
}

TEST_F(BackupAdministration, ASiteDeletedWhileTheQueryRanIsReportedAndNothingIsQueued) {
    XmlRpcPeer server(sandbox.Path("xmlrpc"));
    TKeltroSite& site = AddSiteOf(server);
    const int32_t id = site.Definition().SiteID;
    const TBackupArchives archives = QueryOnWorker(site.Definition());
    ASSERT_TRUE(archives.Success) << archives.ErrorMessage;

    site.Delete();
    EXPECT_THROW(StartBackupDownload(id, archives, this), EKTSiteIDNotFound);
    EXPECT_TRUE(recorder.StatusesOf(id).empty());
}

} // namespace
} // namespace tlv::test
