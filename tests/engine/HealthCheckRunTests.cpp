// Health checks of whole runs: the remote API test server, a real FTP server and a loopback
// stand-in for the health-check service, with the site's settings in a real database file.

#include "common/FtpServers.h"
#include "common/HealthCheckPeer.h"
#include "common/XmlRpcPeer.h"
#include "engine/EngineFixture.h"
#include "sites/HealthChecks.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

using namespace std::chrono_literals;

// The same archive base name the test server reports; the FTP root holds its three parts.
const std::string kBase = "site-www.example.com-20240301-101500";

class HealthCheckRuns : public EngineTest {
protected:
    // Short pauses between tries keep the unreachable cases quick; the rest is as shipped.
    HealthCheckRuns() { SetHealthCheckLimits({10s, 3, 100ms}); }
    // Restoring the default limits keeps later tests from inheriting the short ones.
    ~HealthCheckRuns() override { SetHealthCheckLimits({}); }

    void StartPeers(const std::vector<std::string>& serverOptions = {}) {
        server = std::make_unique<XmlRpcPeer>(sandbox.Path("xmlrpc"), serverOptions);
        const fs::path root = sandbox.Path("ftproot");
        fs::create_directories(root);
        for (const char* suffix : {".k01", ".k02", ".kta"})
            std::ofstream(root / (kBase + suffix), std::ios::binary) << std::string(1500, 'x');
        ftp = std::make_unique<PyFtpServer>(sandbox.Path("ftp"), root, "backup", "ftp-pass");
        service = std::make_unique<HealthCheckPeer>(sandbox.Path("health"));
    }

    TKeltroSite& AddPeerSite(const std::string& name, bool download) {
        TKeltroSiteDefinition d;
        d.SiteName = name;
        d.URL = "127.0.0.1" + XmlRpcPeer::Path();
        d.Port = server->Port();
        d.Username = XmlRpcPeer::User();
        d.Password = XmlRpcPeer::Password();
        d.Profile = 1;
        d.FTPHost = "127.0.0.1";
        d.FTPPort = ftp->Port();
        d.FTPUsername = "backup";
        d.FTPPassword = "ftp-pass";
        d.FTPInitialDirectory = "/";
        d.DownloadDirectory = sandbox.Path("downloads/" + name).generic_string();
        d.DownloadWhenDone = download;
        return AddSite(d);
    }

    // Runs the site's backup (and its download) to the end, health checks included.
    void RunBackup(TKeltroSite& site) {
        site.StartBackup(nullptr);
        ASSERT_TRUE(RunUntilSettled(site));
        // Pings can still be on their way after the site settles, so the test also waits for the
        // health checks to go idle.
        ASSERT_TRUE(RunUntil([] { return HealthChecksIdle(); }));
    }

    // The log lines that hold `text`.
    static std::vector<std::string> LinesWith(const TKeltroSite& site, const std::string& text) {
        std::vector<std::string> lines;
        for (const std::string& line : LogMessages(site))
            if (line.find(text) != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // Log lines must show the service's host and port but hide the path, which holds the key,
    // behind "****".
    std::string Masked() const {
        return "http://127.0.0.1:" + std::to_string(service->Port()) + "/****";
    }

    std::unique_ptr<XmlRpcPeer> server;
    std::unique_ptr<PyFtpServer> ftp;
    std::unique_ptr<HealthCheckPeer> service;
};

TEST_F(HealthCheckRuns, BackupAloneSendsStartThenSuccess) {
    StartPeers();
    SetOption(kHealthCheckURLSetting, service->URL("/job-7f3a"));
    TKeltroSite& site = AddPeerSite("alpha", /*download=*/false);
    RunBackup(site);

    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle) << site.Metadata().LastError;
    // "start" goes to the key's path with "/start" appended, and "success" goes to the bare key
    // path.
    EXPECT_EQ(service->Paths(), (std::vector<std::string>{"/job-7f3a/start", "/job-7f3a"}));
    EXPECT_EQ(LinesWith(site, "Health check \"start\" sent to " + Masked()).size(), 1u);
    EXPECT_TRUE(LogHasInOrder(site, {"Backup has finished successfully",
                                     "Health check \"success\" sent to " + Masked()}));
    // The key must never appear in the log, only its masked form.
    EXPECT_TRUE(LinesWith(site, "job-7f3a").empty());
}

TEST_F(HealthCheckRuns, TheSitesOwnAddressWaitsForTheDownloadThatFollows) {
    StartPeers();
    SetOption(kHealthCheckURLSetting, service->URL("/option-key"));
    TKeltroSite& site = AddPeerSite("beta", /*download=*/true);
    // The site's own setting takes over from the option: only "/site-key" paths must reach the
    // service.
    WriteSiteSetting(DatabaseConnection(), site.Definition().SiteID, kHealthCheckURLSetting,
                     service->URL("/site-key"));
    RunBackup(site);

    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle) << site.Metadata().LastError;
    EXPECT_TRUE(fs::exists(fs::path(site.Definition().DownloadDirectory) / (kBase + ".kta")));
    EXPECT_EQ(service->Paths(), (std::vector<std::string>{"/site-key/start", "/site-key"}));
    // "success" is only sent once the download that follows the backup has completed.
    EXPECT_TRUE(LogHasInOrder(site, {"Download is now complete", "Health check \"success\""}));
}

TEST_F(HealthCheckRuns, FailedBackupSendsFail) {
    StartPeers({"--error-at", "2:Not enough disk space on the server"});
    SetOption(kHealthCheckURLSetting, service->URL("/job-7f3a"));
    TKeltroSite& site = AddPeerSite("gamma", /*download=*/true);
    RunBackup(site);

    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Failed);
    // A failed backup sends "/fail" after "start", and no success ping.
    EXPECT_EQ(service->Paths(), (std::vector<std::string>{"/job-7f3a/start", "/job-7f3a/fail"}));
    EXPECT_EQ(LinesWith(site, "Health check \"fail\" sent to " + Masked()).size(), 1u);
}

TEST_F(HealthCheckRuns, UnreachableServiceIsLoggedMaskedAndTheRunStillSucceeds) {
    StartPeers();
    // Nothing listens on this port, so each ping fails after all three tries.
    const int port = FreeLoopbackPort();
    SetOption(kHealthCheckURLSetting, "http://127.0.0.1:" + std::to_string(port) + "/job-7f3a");
    TKeltroSite& site = AddPeerSite("delta", /*download=*/true);
    RunBackup(site);

    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle) << site.Metadata().LastError;
    EXPECT_TRUE(site.Metadata().LastError.empty());
    const std::string shown = "http://127.0.0.1:" + std::to_string(port) + "/****";
    EXPECT_EQ(
        LinesWith(site, "Health check \"start\" to " + shown + " failed after 3 tries: ").size(),
        1u);
    EXPECT_EQ(
        LinesWith(site, "Health check \"success\" to " + shown + " failed after 3 tries: ").size(),
        1u);
    EXPECT_TRUE(LinesWith(site, "job-7f3a").empty());
    // The run's own record is untouched by the pings.
    const auto runs = RunsOfSite(DatabaseConnection(), site.Definition().SiteID);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].Outcome, TRunOutcome::Success);
}

TEST_F(HealthCheckRuns, MalformedAddressIsLoggedOnceNamingTheSetting) {
    StartPeers();
    struct Case {
        bool own;
        const char* expected;
    };
    for (const Case& c : {Case{true, "the site setting HealthCheckURL"},
                          Case{false, "the option HealthCheckURL"}}) {
        SCOPED_TRACE(c.expected);
        // Not http(s): nothing may go out, not even to the port it names.
        const std::string bad = "ftp://127.0.0.1:" + std::to_string(service->Port()) + "/job-7f3a";
        // In the site-setting case the option is emptied, so only the site's bad value is in
        // force.
        SetOption(kHealthCheckURLSetting, c.own ? "" : bad);
        TKeltroSite& site = AddPeerSite(c.own ? "own" : "option", /*download=*/true);
        if (c.own)
            WriteSiteSetting(DatabaseConnection(), site.Definition().SiteID, kHealthCheckURLSetting,
                             bad);
        RunBackup(site);

        EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle) << site.Metadata().LastError;
        const auto lines = LinesWith(site, "Health check");
        // Just one health-check line is logged, not one for each ping the run would have sent.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("Health check not sent: ") + c.expected),
                  std::string::npos)
            << lines[0];
        EXPECT_TRUE(LinesWith(site, "job-7f3a").empty());
    }
    // Over both cases the service must have received nothing.
    EXPECT_TRUE(service->Paths().empty());
}

} // namespace
} // namespace tlv::test
