// The download worker over SFTP against OpenSSH's server started on loopback (as root): parts
// verified by the server's sha256sum or by their size, a drop resumed from the offset, an
// abort, deletion, the log, the lead time, and host keys not trusted or changed.
#include "WorkerHarness.h"
#include "common/SshServer.h"
#include "common/TcpRelay.h"
#include "core/Text.h"
#include "download/Digest.h"
#include "download/SftpSiteSettings.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace tlv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::SshServer;
using Clock = std::chrono::steady_clock;

std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

std::string sha256Of(const std::string& bytes) {
    Hasher hasher(TDigestAlgorithm::SHA256);
    hasher.Update(bytes.data(), bytes.size());
    return hasher.FinishHex();
}

std::size_t countStartingWith(const Lines& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

class SftpDownload : public test::WorkerHarness {
protected:
    void SetUp() override {
        if (!SshServer::CanRun())
            GTEST_SKIP() << "sshd starts as root only (and needs openssh-server)";
        Serve({});
    }

    SshServer& Serve(const SshServer::Options& options) {
        m_server.reset();
        m_server = std::make_unique<SshServer>(m_sandbox.Path("sshd" + std::to_string(++m_servers)),
                                               options);
        return *m_server;
    }

    // The parts lie where the login lands; the account owns that folder, so it may delete them.
    void Put(const std::string& name, const std::string& bytes) const {
        std::ofstream(m_server->Root() / name, std::ios::binary | std::ios::trunc) << bytes;
    }

    // A site of the test account on `port` (the server's own by default), its host key trusted.
    TKeltroSiteDefinition SftpDefinition(int port = 0) const {
        TKeltroSiteDefinition d = Definition(port ? port : m_server->Port());
        d.FTPUsername = SshServer::User();
        d.FTPPassword = SshServer::Password();
        d.FTPInitialDirectory = m_server->Root().string();
        return d;
    }
    TSftpSiteSettings Sftp() const {
        TSftpSiteSettings sftp;
        sftp.Enabled = true;
        sftp.HostKey = m_server->HostKeyFingerprint();
        return sftp;
    }

    std::unique_ptr<TFTPThread> Worker(const Lines& names, Events& events,
                                       const TKeltroSiteDefinition& d,
                                       const TSftpSiteSettings& sftp, bool logMode = false) {
        auto worker = Make(names, events, logMode);
        worker->LoadSiteDefinition(d, {}, sftp);
        worker->SetRetryWaits({20ms, 20ms, 20ms});
        return worker;
    }

    std::unique_ptr<SshServer> m_server;
    int m_servers = 0;
};

// Both logins, with and without the server's checksum: the parts arrive whole through ".part"
// files, each checked by the server's SHA-256 where it runs sha256sum, else by its size.
TEST_F(SftpDownload, MultipartByKeyOrPasswordVerifiedByChecksumOrSize) {
    const Lines names{"site.k01", "site.k02", "site.kta"};
    const std::vector<std::string> contents{randomBytes(300000, 1), randomBytes(70000, 2),
                                            randomBytes(1, 3)};
    struct Case {
        const char* name;
        bool key;
        bool commands; // the server runs sha256sum for us
    };
    for (const Case& c :
         {Case{"key with passphrase, checksum", true, true},
          Case{"password, checksum", false, true}, Case{"key, size only", true, false}}) {
        SCOPED_TRACE(c.name);
        SshServer::Options options;
        options.AllowCommands = c.commands;
        Serve(options);
        for (std::size_t i = 0; i < names.size(); ++i)
            Put(names[i], contents[i]);
        fs::remove_all(Downloads());
        TKeltroSiteDefinition d = SftpDefinition();
        TSftpSiteSettings sftp = Sftp();
        if (c.key) {
            d.FTPPassword.clear();
            sftp.KeyFile = m_server->MakeClientKey("client_key", "key phrase").string();
            sftp.Passphrase = "key phrase";
        }
        Events events;
        auto worker = Worker(names, events, d, sftp);
        Run(*worker);

        EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
        EXPECT_EQ(events.complete, 1);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(m_sandbox.ReadFile("downloads/" + names[i]) == contents[i]) << names[i];
            EXPECT_FALSE(fs::exists(Downloads() / (names[i] + ".part")));
        }
        const auto& verified = worker->VerifiedParts();
        ASSERT_EQ(verified.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(verified[i].FileName, names[i]);
            EXPECT_EQ(verified[i].Size, static_cast<int64_t>(contents[i].size()));
            EXPECT_EQ(verified[i].SHA256, sha256Of(contents[i]));
            EXPECT_EQ(verified[i].ServerDigest,
                      c.commands ? std::optional(TDigestAlgorithm::SHA256) : std::nullopt);
        }
        const std::string verification =
            c.commands ? "Part 3 matches the server's SHA-256 checksum"
                       : "The server offers no checksum; only the size of the parts is checked";
        EXPECT_TRUE(Contains(events.log, verification)) << ::testing::PrintToString(events.log);
        for (const char* line :
             {"Connecting to SFTP server", "Starting SFTP download of site.k02",
              "Getting file size using an SFTP stat", "Wrote the checksum list site.k01.sha256",
              "All done. Disconnecting from SFTP server."})
            EXPECT_TRUE(Contains(events.log, line)) << line;
        // The last progress report of a part tells it whole.
        ASSERT_FALSE(events.progress.empty());
        using Report = std::pair<int64_t, int64_t>;
        EXPECT_EQ(events.progress.back(), Report(1, 1));
        EXPECT_EQ(
            std::count(events.progress.begin(), events.progress.end(), Report(300000, 300000)), 1);
        // Nothing was deleted on the server.
        EXPECT_TRUE(fs::exists(m_server->Root() / "site.k01"));
    }
}

// The connection is cut in the middle of the second part: a new session goes on from the bytes
// that arrived, and the part is checked as a whole.
TEST_F(SftpDownload, ADroppedPartResumesFromItsOffset) {
    const std::string small = randomBytes(20000, 4);
    const std::string big = randomBytes(4 * 1024 * 1024, 5);
    Put("site.k01", small);
    Put("site.kta", big);
    test::TcpRelay relay(m_server->Port());
    Events events;
    auto worker = Worker({"site.k01", "site.kta"}, events, SftpDefinition(relay.Port()), Sftp());
    bool cut = false;
    m_onProgress = [&](int64_t done) {
        // Once the big part is under way, the next megabyte is its last over this session.
        if (!cut && worker->CurrentFileName() == "site.kta" && done > 0) {
            cut = true;
            relay.CutAfter(1024 * 1024);
        }
    };
    m_onLog = [&](const std::string& line) {
        if (line.starts_with("Connection lost at "))
            relay.Forward();
    };
    Run(*worker);

    EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
    EXPECT_EQ(events.complete, 1);
    EXPECT_TRUE(m_sandbox.ReadFile("downloads/site.kta") == big);
    EXPECT_TRUE(m_sandbox.ReadFile("downloads/site.k01") == small);
    EXPECT_EQ(countStartingWith(events.log, "Connection lost at "), 1u)
        << ::testing::PrintToString(events.log);
    const auto retry = std::find_if(events.log.begin(), events.log.end(), [](const auto& line) {
        return line.starts_with("Connection lost at ");
    });
    ASSERT_NE(retry, events.log.end());
    EXPECT_TRUE(retry->ends_with(" of 4.0 MB; resuming part 2 in 20 ms (attempt 2 of 4)"))
        << *retry;
    EXPECT_TRUE(Contains(events.log, "Reconnecting to SFTP server"));
    EXPECT_TRUE(Contains(events.log, "Part 2 matches the server's SHA-256 checksum"));
    // The first progress report after the drop starts past the bytes kept.
    const auto& verified = worker->VerifiedParts();
    ASSERT_EQ(verified.size(), 2u);
    EXPECT_EQ(verified[1].SHA256, sha256Of(big));
    EXPECT_EQ(verified[1].ServerDigest, TDigestAlgorithm::SHA256);
}

TEST_F(SftpDownload, AnAbortEndsAStalledTransferAtOnce) {
    Put("site.kta", randomBytes(4 * 1024 * 1024, 6));
    test::TcpRelay relay(m_server->Port());
    Events events;
    auto worker = Worker({"site.kta"}, events, SftpDefinition(relay.Port()), Sftp());
    m_onLog = [&](const std::string& line) {
        if (line == "Starting SFTP download of site.kta")
            relay.StallAfter(256 * 1024);
    };
    worker->Start();
    ASSERT_TRUE(m_ui.WaitFor([&] { return relay.Stalled() || worker->Ended(); }, 30s));
    ASSERT_FALSE(worker->Ended()) << ::testing::PrintToString(events.log);
    m_ui.RunFor(100ms); // well inside the transfer's wait
    const auto start = Clock::now();
    worker->AbortDownload();
    ASSERT_TRUE(m_ui.WaitFor([&] { return worker->Ended(); }, 5s));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    worker->Join();
    std::cout << "the run ended " << elapsed << " ms after the abort" << std::endl;
    EXPECT_LT(elapsed, 1000);

    EXPECT_EQ(events.failures, Lines{""});
    EXPECT_TRUE(Contains(events.log, "Download aborted by user request"));
    EXPECT_EQ(events.complete, 0);
    EXPECT_FALSE(fs::exists(Downloads() / "site.kta"));
    EXPECT_FALSE(fs::exists(Downloads() / "site.kta.part"));
    EXPECT_EQ(countStartingWith(events.log, "Reconnecting"), 0u);
}

// After the lead time, each part is deleted on the server once it arrived; the log mode fetches
// the server's log under the backup's name.
TEST_F(SftpDownload, DeletesAfterTheLeadTimeAndFetchesTheLog) {
    Put("site.k01", "first part");
    Put("site.kta", "last part");
    Put("keltro.log", "line one\r\nline two\r\n");
    TKeltroSiteDefinition d = SftpDefinition();
    d.DeleteAfterDownload = true;
    d.DownloadLeadTime = 1;
    {
        Events events;
        auto worker = Worker({"site.k01", "site.kta"}, events, d, Sftp());
        const auto start = Clock::now();
        Run(*worker);
        EXPECT_GE(Clock::now() - start, 1s);
        EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
        EXPECT_TRUE(Contains(events.log, "Applying lead time before downloading, 1 seconds"));
        EXPECT_EQ(countStartingWith(events.log, "Deleting backup file from server"), 2u);
        EXPECT_TRUE(worker->Warnings().empty()) << ::testing::PrintToString(worker->Warnings());
        EXPECT_EQ(m_sandbox.ReadFile("downloads/site.kta"), "last part");
        EXPECT_FALSE(fs::exists(m_server->Root() / "site.k01"));
        EXPECT_FALSE(fs::exists(m_server->Root() / "site.kta"));
    }
    {
        Events events;
        auto worker = Worker({"site.k01"}, events, d, Sftp(), true);
        Run(*worker);
        EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
        EXPECT_EQ(events.complete, 1);
        EXPECT_EQ(m_sandbox.ReadFile("downloads/site.k01.log"), "line one\nline two\n");
        EXPECT_TRUE(Contains(events.log, "Starting SFTP download of log file (keltro.log)"));
        // The log is no backup part: it stays on the server.
        EXPECT_TRUE(fs::exists(m_server->Root() / "keltro.log"));
        EXPECT_TRUE(worker->VerifiedParts().empty());
    }
}

// A host key nobody trusted, and one that changed, end the run before any login secret went
// out, with the fingerprints in the message; neither is worth another attempt.
TEST_F(SftpDownload, AHostKeyNotTrustedOrChangedIsRefusedBeforeTheLogin) {
    Put("site.kta", "part");
    const std::string first = m_server->HostKeyFingerprint();
    struct Case {
        const char* name;
        bool newKey;
        std::string trusted;
    };
    for (const Case& c : {Case{"none trusted", false, ""}, Case{"changed", true, first}}) {
        SCOPED_TRACE(c.name);
        if (c.newKey)
            m_server->Restart(true);
        const std::string offered = m_server->HostKeyFingerprint();
        TSftpSiteSettings sftp = Sftp();
        sftp.HostKey = c.trusted;
        Events events;
        auto worker = Worker({"site.kta"}, events, SftpDefinition(), sftp);
        Run(*worker);

        ASSERT_EQ(events.failures.size(), 1u) << ::testing::PrintToString(events.log);
        const std::string& failure = events.failures[0];
        EXPECT_NE(failure.find(offered), std::string::npos) << failure;
        if (!c.trusted.empty()) {
            EXPECT_NE(offered, first);
            EXPECT_NE(failure.find("has changed: it was " + first + " and is now " + offered),
                      std::string::npos)
                << failure;
        }
        ASSERT_TRUE(worker->RefusedHostKey());
        EXPECT_EQ(worker->RefusedHostKey()->Offered, offered);
        EXPECT_EQ(worker->RefusedHostKey()->Previous, c.trusted);
        EXPECT_EQ(countStartingWith(events.log, "Reconnecting"), 0u);
        EXPECT_FALSE(fs::exists(Downloads() / "site.kta"));
        EXPECT_EQ(m_server->Log().find("Accepted "), std::string::npos) << m_server->Log();
        EXPECT_EQ(m_server->Log().find("Failed "), std::string::npos) << m_server->Log();
    }
}

} // namespace
} // namespace tlv
