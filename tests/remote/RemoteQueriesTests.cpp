// The remote calls the windows run on workers: the profile request and the backup
// administration's queries, against the test server and against one that leaves them waiting.
#include "RemoteTestSupport.h"
#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "common/StopChecks.h"
#include "remote/RemoteQueries.h"
#include "storage/Translate.h"

#include <gtest/gtest.h>

namespace tlv {
namespace {

using test::XmlRpcPeer;
using Lines = std::vector<std::string>;

class RemoteQueries : public testing::Test {
protected:
    // Each test gets its own database and installed languages, and the translation instance is
    // created after them, before any test calls Translate.
    RemoteQueries() {
        sandbox.UseDatabase();
        sandbox.InstallLanguages();
        JTranslate::Instance();
    }

    test::Sandbox sandbox;
};

// Valid credentials return the test server's two profiles; a wrong password is a failure, not a
// cancellation, and leaves the profile list empty.
TEST_F(RemoteQueries, ProfilesComeBackOrTheEditorsErrorText) {
    XmlRpcPeer peer(sandbox.Path("peer"));
    const TProfileRequestOutcome profiles = RequestProfiles(test::SiteFor(peer));
    ASSERT_TRUE(profiles.Success) << profiles.ErrorMessage;
    EXPECT_FALSE(profiles.Cancelled);
    EXPECT_EQ(profiles.Profiles, (TKeltroProfileArray{{1, "Default Backup Profile"},
                                                      {2, "Database only"}}));

    TKeltroSiteDefinition wrong = test::SiteFor(peer);
    wrong.Password = "wrong";
    const TProfileRequestOutcome refused = RequestProfiles(wrong);
    EXPECT_FALSE(refused.Success);
    EXPECT_FALSE(refused.Cancelled);
    EXPECT_TRUE(refused.Profiles.empty());
    // The key's text directly followed by the error's, with no separator.
    EXPECT_EQ(refused.ErrorMessage, Translate("CONNECTION_FAILURE") +
                                        "Authentication failed: wrong user name or password");
}

// Unlike RequestProfiles, the refused query's message is the server's text alone, with no
// translated prefix.
TEST_F(RemoteQueries, BackupListComesBackOrTheFailuresMessage) {
    XmlRpcPeer peer(sandbox.Path("peer"));
    const TBackupListOutcome list = QueryBackups(test::SiteFor(peer));
    ASSERT_TRUE(list.Success) << list.ErrorMessage;
    ASSERT_EQ(list.Backups.size(), 3u);
    EXPECT_EQ(list.Backups[0].id, 3);
    EXPECT_EQ(list.Backups[0].archivename, "site-www.example.com-backup-3.kta");

    TKeltroSiteDefinition wrong = test::SiteFor(peer);
    wrong.Password = "wrong";
    const TBackupListOutcome refused = QueryBackups(wrong);
    EXPECT_FALSE(refused.Success);
    EXPECT_FALSE(refused.Cancelled);
    EXPECT_EQ(refused.ErrorMessage, "Authentication failed: wrong user name or password");
}

// A known version skips "keltro.getAPI" entirely, even though the peer would report 1.0; when
// getAPI faults with -32601 the query still succeeds with no version and only the entry's own
// archive name; an unreadable "2.1.5" fails after getAPI but is still handed back to the caller.
TEST_F(RemoteQueries, ArchiveNamesFollowTheApiVersionTheServerTellsOrTheCallerKnows) {
    TKeltroBackupEntry entry;
    entry.id = 3;
    entry.meta = "ok";
    entry.archivename = "site-www.example.com-backup-3.kta";
    const Lines parts = {"site-www.example.com-backup-3.k01", "site-www.example.com-backup-3.k02",
                         "site-www.example.com-backup-3.kta"};
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string known; // the version an earlier query learnt
        bool success;
        std::string version; // what the caller keeps
        Lines names;
        Lines calls;
    } cases[] = {
        {"2.1 from the server", {}, "", true, "2.1", parts, {"keltro.getAPI", "keltro.getParts"}},
        {"2.1 known already", {"--api-version", "1.0"}, "2.1", true, "2.1", parts,
         {"keltro.getParts"}},
        {"no version told: the oldest API",
         {"--fault", "keltro.getAPI:-32601:Unknown method"},
         "",
         true,
         "",
         {entry.archivename},
         {"keltro.getAPI"}},
        {"a version that does not read", {"--api-version", "2.1.5"}, "", false, "2.1.5", {},
         {"keltro.getAPI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XmlRpcPeer peer(sandbox.Path(std::string("peer ") + c.what), c.options);
        const TBackupArchives archives = QueryBackupArchives(test::SiteFor(peer), entry, c.known);
        EXPECT_EQ(archives.Success, c.success) << archives.ErrorMessage;
        EXPECT_FALSE(archives.Cancelled);
        EXPECT_EQ(archives.APIVersion, c.version);
        EXPECT_EQ(archives.Filenames, c.names);
        // Parts are reported only for a successful query that used version 2.1.
        EXPECT_EQ(archives.Parts, c.success && c.version == "2.1");
        EXPECT_EQ(peer.Calls(), c.calls);
        // An empty message goes with success and a non-empty one with failure, in every case.
        EXPECT_EQ(archives.ErrorMessage.empty(), c.success) << archives.ErrorMessage;
    }
}

// A definition of a site on the silent server.
TKeltroSiteDefinition silentSite(const test::SilentServer& silent, bool useSSL) {
    // The site carries the test peer's path and credentials, so the request is well formed and the
    // only thing that blocks is the silent server.
    TKeltroSiteDefinition site;
    site.URL = "127.0.0.1" + XmlRpcPeer::Path();
    site.Port = silent.Port();
    site.UseSSL = useSSL;
    site.Username = XmlRpcPeer::User();
    site.Password = XmlRpcPeer::Password();
    return site;
}

std::vector<std::pair<std::string, test::StoppableCheck>>
everyQuery(const test::SilentServer& silent) {
    TKeltroBackupEntry entry;
    entry.id = 3;
    entry.meta = "ok";
    std::vector<std::pair<std::string, test::StoppableCheck>> queries;
    for (bool useSSL : {false, true}) {
        const TKeltroSiteDefinition site = silentSite(silent, useSSL);
        const std::string where = useSSL ? ", TLS handshake" : ", the reply";
        queries.emplace_back("RequestProfiles" + where, [site](std::stop_token stop) {
            auto o = RequestProfiles(site, stop);
            return test::CheckEnd{o.Cancelled, o.Success, o.ErrorMessage};
        });
        queries.emplace_back("QueryBackups" + where, [site](std::stop_token stop) {
            auto o = QueryBackups(site, stop);
            return test::CheckEnd{o.Cancelled, o.Success, o.ErrorMessage};
        });
        // Waiting for "keltro.getAPI", then, with the version known, for "keltro.getParts".
        for (const char* known : {"", "2.1"})
            queries.emplace_back("QueryBackupArchives" + where + " (" + known + ")",
                                 [site, entry, known](std::stop_token stop) {
                                     auto o = QueryBackupArchives(site, entry, known, stop);
                                     return test::CheckEnd{o.Cancelled, o.Success,
                                                           o.ErrorMessage};
                                 });
    }
    return queries;
}

// Each query is stopped while it waits, with silent.Accept telling the helper that the query has
// reached the server.
TEST_F(RemoteQueries, StopEndsEachQueryWhereverItWaits) {
    test::SilentServer silent;
    for (const auto& [where, query] : everyQuery(silent)) {
        SCOPED_TRACE(where);
        test::ExpectStoppedWhileBlocked(query, [&] { return silent.Accept(); });
    }
}

// Every query runs with the stop already requested; afterwards the silent server must see no
// connection at all within 100 ms.
TEST_F(RemoteQueries, StopRequestedBeforeTheQueryContactsNobody) {
    test::SilentServer silent;
    for (const auto& [where, query] : everyQuery(silent)) {
        SCOPED_TRACE(where);
        test::ExpectStoppedBeforehand(query);
    }
    EXPECT_FALSE(silent.Accept(std::chrono::milliseconds(100))) << "a stopped query connected";
}

} // namespace
} // namespace tlv
