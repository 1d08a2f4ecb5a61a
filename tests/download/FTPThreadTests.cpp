// The download worker against real servers: pyftpdlib (plain FTP) and vsftpd (implicit TLS).
#include "WorkerHarness.h"
#include "common/FtpServers.h"
#include "common/HttpProxy.h"
#include "core/Text.h"
#include "storage/Paths.h"

#include <fstream>
#include <random>

namespace tlv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Each byte is one std::mt19937 draw narrowed to a char, so a seed always gives the same bytes on
// any standard library; the distinct seeds give each part its own content, so a part written under
// another part's name fails the comparisons.
std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// One remote file: its name on the server and the exact bytes that are put in ftproot/backups and
// must come back in downloads.
struct Part {
    std::string name;
    std::string content;
};

// Built once, on first call, as a function-local static, so every test and ExpectDownloaded
// compare against the same bytes. The sizes are 3,000,000, exactly 1,048,576 and 12,345 bytes. The
// order matters: the first entry is part 1 in the expected log and gives the checksum list its
// name.
const std::vector<Part>& parts() {
    static const std::vector<Part> p = {{"site.kta", randomBytes(3'000'000, 1)},
                                        {"site.k01", randomBytes(1'048'576, 2)},
                                        {"site.k02", randomBytes(12'345, 3)}};
    return p;
}

// The part names in parts() order, which is the order the worker is given them and the order that
// the "part N" numbers in the log follow.
Lines names() {
    Lines n;
    for (const auto& part : parts())
        n.push_back(part.name);
    return n;
}

// Adds to the harness a pyftpdlib server owned by the fixture, so it lives until the fixture is
// destroyed, plus the checks shared by the multipart tests.
class FTPThreadServers : public test::WorkerHarness {
protected:
    // pyftpdlib with the parts in /backups of its root.
    test::PyFtpServer& StartPyFtp() {
        // The files are written before the server starts, so they are already in its root when the
        // worker lists and fetches them.
        for (const auto& part : parts())
            m_sandbox.WriteFile("ftproot/backups/" + part.name, part.content);
        m_pyftp = std::make_unique<test::PyFtpServer>(m_sandbox.Path("pyftpd"),
                                                      m_sandbox.Path("ftproot"), "bob", "secret");
        return *m_pyftp;
    }

    // The part's path on the server's own disk, used to see whether DeleteAfterDownload removed
    // it.
    fs::path Remote(const std::string& name) const {
        return m_sandbox.Path("ftproot/backups/" + name);
    }

    // For each part: the local file must equal the known bytes, and some progress event must be
    // (size, size), so done and total both equal the real file size. Then there must be exactly
    // one completion and no failure; on a failure the failures and the whole log are printed.
    void ExpectDownloaded(const Events& events) {
        for (const auto& part : parts()) {
            // EXPECT_TRUE on == keeps a mismatch from printing megabytes of random bytes.
            EXPECT_TRUE(m_sandbox.ReadFile("downloads/" + part.name) == part.content) << part.name;
            const auto size = static_cast<int64_t>(part.content.size());
            EXPECT_TRUE(std::find(events.progress.begin(), events.progress.end(),
                                  std::make_pair(size, size)) != events.progress.end())
                << part.name << ": no final progress event with the known size";
        }
        EXPECT_EQ(events.complete, 1);
        EXPECT_TRUE(events.failures.empty())
            << ::testing::PrintToString(events.failures) << ::testing::PrintToString(events.log);
    }

    std::unique_ptr<test::PyFtpServer> m_pyftp;
};

// Passive is the definition's default here, and the log is compared in full, so any message that
// is added, dropped or moved fails this test.
TEST_F(FTPThreadServers, MultipartPassiveWithKeepAliveAndDeletion) {
    auto& server = StartPyFtp();
    auto definition = Definition(server.Port());
    definition.FTPKeepAlive = true;
    definition.DeleteAfterDownload = true;
    Events events;
    auto worker = Make(names(), events);
    worker->LoadSiteDefinition(definition);
    Run(*worker);

    ExpectDownloaded(events);
    for (const auto& part : parts())
        EXPECT_FALSE(fs::exists(Remote(part.name))) << part.name;
    // pyftpdlib refuses SIZE in ASCII mode, which the session is in until the first RETR: the
    // first part's size comes from the listing.
    Lines expected = {"Initializing FTP download from site definition",
                      "FTP Server / Port 127.0.0.1 / " + std::to_string(server.Port()),
                      "Using FTP Passive mode",
                      "Keep Alive is enabled; NOOP will be sent every 10 seconds.",
                      "Downloaded file will be written to " + Downloads().string(),
                      "Connecting to FTP server",
                      "Changing working directory to backup output directory, /backups"};
    // Adds each part's log lines in order. The extra lines for i == 0 are the LIST size fallback
    // and the one-time notice that the server has no checksum.
    for (std::size_t i = 0; i < parts().size(); ++i) {
        const std::string& name = parts()[i].name;
        expected.push_back("Preparing to download part " + std::to_string(i + 1) + " (" + name +
                           ")");
        expected.push_back("Getting file size using the SIZE command");
        // After the first RETR the session is binary, so SIZE answers for parts 2 and 3 and no
        // LIST line is expected for them.
        if (i == 0)
            expected.push_back("Getting file size using the LIST command");
        expected.push_back("Starting FTP download of " + name);
        expected.push_back("Sending NOOP (connection keep-alive) command");
        // pyftpdlib offers no digest command, which is told once.
        if (i == 0)
            expected.push_back(
                "The server offers no checksum; only the size of the parts is checked");
        expected.push_back("Deleting backup file from server");
    }
    // The checksum list is written once, after all three parts, and is named after the first part
    // (site.kta) plus ".sha256".
    expected.push_back("Wrote the checksum list site.kta.sha256");
    expected.push_back("All done. Disconnecting from FTP server.");
    EXPECT_EQ(events.log, expected);

    // Each part's SHA-256, taken as it arrived, and only its size checked.
    ASSERT_EQ(worker->VerifiedParts().size(), parts().size());
    // VerifiedParts follows parts() order. Each digest is recomputed here from the known bytes and
    // must match the worker's own. ServerDigest is false because pyftpdlib gave no digest to
    // compare with.
    for (std::size_t i = 0; i < parts().size(); ++i) {
        const TVerifiedPart& verified = worker->VerifiedParts()[i];
        EXPECT_EQ(verified.FileName, parts()[i].name);
        EXPECT_EQ(verified.Size, static_cast<int64_t>(parts()[i].content.size()));
        Hasher sha256(TDigestAlgorithm::SHA256);
        sha256.Update(parts()[i].content.data(), parts()[i].content.size());
        EXPECT_EQ(verified.SHA256, sha256.FinishHex());
        EXPECT_FALSE(verified.ServerDigest);
    }
}

// Active mode with a 1 s lead time. A 5,000,000-byte site.k01 is already in downloads, larger than
// the new 1,048,576-byte part, so the exact comparison in ExpectDownloaded proves the old file was
// replaced, not partly overwritten or appended to.
TEST_F(FTPThreadServers, MultipartActiveWithLeadTimeReplacingOlderFiles) {
    auto& server = StartPyFtp();
    m_sandbox.WriteFile("downloads/site.k01", std::string(5'000'000, 'x'));
    auto definition = Definition(server.Port());
    definition.FTPActiveMode = true;
    definition.DownloadLeadTime = 1;
    Events events;
    auto worker = Make(names(), events);
    worker->LoadSiteDefinition(definition);
    const auto start = std::chrono::steady_clock::now();
    Run(*worker);
    // The whole run taking at least 1 s shows that the lead time was waited out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

    ExpectDownloaded(events);
    // DeleteAfterDownload is left unset here, so every part must still be on the server.
    for (const auto& part : parts())
        EXPECT_TRUE(fs::exists(Remote(part.name))) << part.name;
    EXPECT_TRUE(Contains(events.log, "Using FTP Active mode"));
    EXPECT_TRUE(Contains(events.log, "Applying lead time before downloading, 1 seconds"));
    // Keep-alive is not enabled here, so no NOOP may be sent.
    EXPECT_FALSE(Contains(events.log, "Sending NOOP (connection keep-alive) command"));
}

// Two downloads of one part into one folder at once (two sites sharing a folder, or two
// processes): the second must not truncate the first's file, which would then be complete in
// name only. It fails, and leaves the other's file alone.
TEST_F(FTPThreadServers, ASecondDownloadOfThePartInProgressFailsAndLeavesItAlone) {
    // 400,000 bytes together with the server's 100,000 pacing argument give the slow first
    // transfer described above.
    const std::string content = randomBytes(400'000, 4);
    m_sandbox.WriteFile("ftproot/backups/shared.kta", content);
    // After its first 200 kB, pyftpdlib pauses about 2 s per 100 kB: the first download takes
    // some 4 s, long enough for the second to start meanwhile.
    test::PyFtpServer server(m_sandbox.Path("pyftpd"), m_sandbox.Path("ftproot"), "bob", "secret",
                             100'000);
    // Downloads are written under "<name>.part". The second download must fail on it, and it must
    // be gone once the first download completes.
    const fs::path part = Downloads() / "shared.kta.part";
    Events first;
    auto running = Make({"shared.kta"}, first);
    std::string completedContent;
    // Reads the finished file inside the completion callback, so completedContent holds what the
    // first download produced before the rest of the test touches the folder.
    running->OnComplete = [&](int32_t) {
        ++first.complete;
        completedContent = m_sandbox.ReadFile("downloads/shared.kta");
    };
    running->LoadSiteDefinition(Definition(server.Port()));
    running->Start();
    // Waits for the first progress event, so the second download starts while the first is
    // mid-transfer and holds its .part.
    ASSERT_TRUE(m_ui.WaitFor([&] { return !first.progress.empty(); }, 30s));

    Events second;
    auto late = Make({"shared.kta"}, second);
    bool partKept = false;
    // Records whether the .part still exists at the moment the second download fails, proving that
    // the failing run did not remove it.
    late->OnFailure = [&](int32_t, const std::string& message) {
        second.failures.push_back(message);
        partKept = fs::exists(part);
    };
    late->LoadSiteDefinition(Definition(server.Port()));
    Run(*late);
    // The first download must end on its own before its thread is joined; 60 s covers the roughly
    // 4 s transfer with room to spare.
    ASSERT_TRUE(m_ui.WaitFor([&] { return running->Ended(); }, 60s));
    running->Join();

    // Exactly one failure: the translated FTP_ERROR_PARTINUSE template with the .part path put in.
    EXPECT_EQ(second.failures,
              Lines{FormatTemplate(Translate("FTP_ERROR_PARTINUSE"), {part.generic_string()})});
    EXPECT_TRUE(partKept);
    EXPECT_EQ(first.complete, 1);
    EXPECT_TRUE(first.failures.empty()) << ::testing::PrintToString(first.log);
    EXPECT_TRUE(completedContent == content);
    EXPECT_FALSE(fs::exists(part));

    // A part that nobody holds was left by a run that crashed: it is replaced.
    m_sandbox.WriteFile("downloads/shared.kta.part", "left by a crash");
    // Removes the finished file, so the retry really downloads again and the content check below
    // reflects the retry.
    fs::remove(Downloads() / "shared.kta");
    Events retry;
    auto again = Make({"shared.kta"}, retry);
    again->LoadSiteDefinition(Definition(server.Port()));
    Run(*again);
    EXPECT_EQ(retry.complete, 1);
    EXPECT_TRUE(m_sandbox.ReadFile("downloads/shared.kta") == content);
    const std::string replacing =
        "Replacing an unfinished download left behind by an earlier run: " + part.generic_string();
    // The log names the leftover .part that was replaced.
    EXPECT_TRUE(Contains(retry.log, replacing));
}

TEST_F(FTPThreadServers, LogModeFetchesTheServerLogAsText) {
    m_sandbox.WriteFile("ftproot/backups/keltro.log", "line one\nline two\n");
    auto& server = StartPyFtp();
    auto definition = Definition(server.Port());
    definition.DownloadLeadTime = 5;       // not applied in log mode
    definition.DeleteAfterDownload = true; // nor is this
    Events events;
    auto worker = Make({"site.kta", "site.k01"}, events, true);
    worker->LoadSiteDefinition(definition);
    Run(*worker);
    EXPECT_EQ(events.complete, 1);
    EXPECT_EQ(m_sandbox.ReadFile("downloads/site.kta.log"), "line one\nline two\n");
    // DeleteAfterDownload is set, yet the server's log stays.
    EXPECT_TRUE(fs::exists(Remote("keltro.log")));
    EXPECT_TRUE(Contains(events.log, "Starting FTP download of log file (keltro.log)"));
    EXPECT_FALSE(Contains(events.log, "Preparing to download part 1 (site.kta)"));
    EXPECT_FALSE(Contains(events.log, "Applying lead time before downloading, 5 seconds"));
    EXPECT_FALSE(fs::exists(Downloads() / "site.k01.log"));
}

// Implicit TLS against vsftpd, skipped where it cannot run. The parts are written straight into
// the server's backups folder.
TEST_F(FTPThreadServers, ImplicitTlsMultipartFromVsftpd) {
    if (!test::VsftpdServer::CanRun())
        GTEST_SKIP() << "vsftpd needs root and its \"ftp\" user";
    test::VsftpdServer server(m_sandbox.Path("vsftpd"));
    for (const auto& part : parts()) {
        const auto file = server.Backups() / part.name;
        std::ofstream(file, std::ios::binary) << part.content;
        server.Share(file);
    }
    auto definition = Definition(server.Port());
    definition.FTPUsername = "anonymous";
    definition.FTPPassword = "tolvane@example.com";
    definition.FTPUseSSL = true;
    definition.FTPActiveMode = true; // TLS always runs passive
    definition.FTPKeepAlive = true;
    definition.DeleteAfterDownload = true;
    Events events;
    auto worker = Make(names(), events);
    worker->LoadSiteDefinition(definition);
    Run(*worker);

    ExpectDownloaded(events);
    for (const auto& part : parts())
        EXPECT_FALSE(fs::exists(server.Backups() / part.name)) << part.name;
    EXPECT_TRUE(Contains(events.log, "Using secure FTP connection over SSL"));
    // "Passive" is logged although FTPActiveMode is set, as the comment above says.
    EXPECT_TRUE(Contains(events.log, "Using FTP Passive mode"));
}

// Plain FTP through an HTTP proxy. The proxy's log must show a CONNECT to the FTP server's own
// address and port.
TEST_F(FTPThreadServers, HttpProxyWithFtpTunnelsTheDownload) {
    auto& server = StartPyFtp();
    test::HttpProxy proxy(m_sandbox.Path("proxy"));
    auto definition = Definition(server.Port());
    definition.FPType = TFTPProxyType::HttpProxyWithFtp;
    definition.FPHost = "127.0.0.1";
    definition.FPPort = proxy.Port();
    Events events;
    auto worker = Make(names(), events);
    worker->LoadSiteDefinition(definition);
    Run(*worker);
    ExpectDownloaded(events);
    EXPECT_TRUE(Contains(events.log, "Using an FTP proxy"));
    EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(server.Port())),
              std::string::npos);
}

// The table expects the following. With SSL on port 21 the connection goes to 990. With SSL on any
// other port that port is kept. Passive is forced whenever SSL is on. A port of 70000 becomes
// 70000 & 0xFFFF = 4464.
TEST_F(FTPThreadServers, LoadSiteDefinitionSettings) {
    struct Case {
        bool ssl;
        bool active;
        int port;
        uint16_t connectPort;
        bool passive;
    } cases[] = {{true, false, 21, 990, true},
                 {true, true, 2121, 2121, true},
                 {false, true, 21, 21, false},
                 {false, false, 70000, 70000 & 0xFFFF, true}};
    for (const auto& c : cases) {
        auto definition = Definition(c.port);
        definition.FTPUseSSL = c.ssl;
        definition.FTPActiveMode = c.active;
        Events events;
        auto worker = Make({"a.kta"}, events);
        worker->LoadSiteDefinition(definition);
        // Settings() is what the connection will use, after the rules above.
        EXPECT_EQ(worker->Settings().Port, c.connectPort);
        EXPECT_EQ(worker->Settings().Passive, c.passive);
        EXPECT_EQ(worker->Settings().ImplicitTLS, c.ssl);
        // log[1] shows the port as the definition gives it, 70000 in the last case, even though
        // Settings().Port is 4464.
        EXPECT_EQ(events.log[1], "FTP Server / Port 127.0.0.1 / " + std::to_string(c.port));
        EXPECT_EQ(Contains(events.log, "Using secure FTP connection over SSL"), c.ssl);
        EXPECT_TRUE(
            Contains(events.log, c.passive ? "Using FTP Passive mode" : "Using FTP Active mode"));
    }

    // Portable mode: a relative folder lies under the program's folder.
    m_sandbox.WriteFile("tolvane.ini", "[Global]\nPortable=1\n");
    // Makes sure the ini just written took effect before the relative folder is checked.
    ASSERT_TRUE(IsPortableMode());
    auto definition = Definition(21);
    definition.DownloadDirectory = "archives";
    Events events;
    auto worker = Make({"a.kta"}, events);
    worker->LoadSiteDefinition(definition);
    // "archives" resolves under the sandbox root and is given with forward slashes
    // (generic_string). The last log line names the same path.
    EXPECT_EQ(worker->LocalDirectory(), (m_sandbox.Root() / "archives").generic_string());
    EXPECT_EQ(events.log.back(), "Downloaded file will be written to " +
                                     (m_sandbox.Root() / "archives").generic_string());
}

} // namespace
} // namespace tlv
