// A backup through the site from start to a verified local copy, over an FTP connection that the
// server really drops mid-part: the remote API test server, the digest-offering FTP peer and a
// real database file, the engine driven by its headless loop.

#include "common/FtpServers.h"
#include "common/XmlRpcPeer.h"
#include "download/Digest.h"
#include "download/FTPThread.h"
#include "engine/EngineFixture.h"
#include "remote/BackupThread.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

using namespace std::chrono_literals;

const std::string kBase = "site-www.example.com-20240301-101500";
const std::vector<std::string> kParts = {kBase + ".k01", kBase + ".k02", kBase + ".kta"};

// Real workers, the download worker waiting only briefly before another attempt.
class ShortRetryWaits : public IWorkerFactory {
public:
    std::unique_ptr<TBackupThread> CreateBackupThread(IUIDispatcher& ui) override {
        return std::make_unique<TBackupThread>(ui);
    }
    std::unique_ptr<TFTPThread> CreateDownloadThread(IUIDispatcher& ui, int32_t siteID,
                                                     bool logMode,
                                                     const TKeltroBackupFilenames& names) override {
        auto worker = std::make_unique<TFTPThread>(ui, siteID, logMode, names);
        worker->SetRetryWaits({20ms, 20ms, 20ms});
        return worker;
    }
};

// Bytes that differ along the file, so that a part resumed at the wrong offset shows.
std::string partBytes(size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    uint32_t x = 2463534242u + seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

std::string sha256Of(const std::string& bytes) {
    Hasher hasher(TDigestAlgorithm::SHA256);
    hasher.Update(bytes.data(), bytes.size());
    return hasher.FinishHex();
}

size_t countLinesStartingWith(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(start, 0) == 0; }));
}

class VerifiedCopy : public EngineTest {};

TEST_F(VerifiedCopy, ABackupWhoseDownloadDropsTwiceMidPartEndsWithARecordedVerifiedCopy) {
    ShortRetryWaits factory;
    TKeltroSite::SetWorkerFactory(&factory);
    XmlRpcPeer server(sandbox.Path("xmlrpc"));
    const fs::path root = sandbox.Path("ftproot");
    fs::create_directories(root);
    // The first part is cut twice, a third of the way along each data connection: the third
    // connection, resumed from two thirds, brings the rest.
    const std::vector<size_t> sizes = {600'000, 70'001, 1'234};
    std::vector<std::string> contents;
    for (size_t i = 0; i < kParts.size(); ++i) {
        contents.push_back(partBytes(sizes[i], static_cast<unsigned>(i)));
        std::ofstream(root / kParts[i], std::ios::binary) << contents.back();
    }
    DigestFtpServer::Options options;
    options.DropAfter = 200'000;
    options.Drops = 2;
    DigestFtpServer ftp(sandbox.Path("ftp"), root, "backup", "ftp-pass", options);

    TKeltroSiteDefinition d;
    d.SiteName = "alpha";
    d.URL = "127.0.0.1" + XmlRpcPeer::Path();
    d.Port = server.Port();
    d.Username = XmlRpcPeer::User();
    d.Password = XmlRpcPeer::Password();
    d.Profile = 1;
    d.FTPHost = "127.0.0.1";
    d.FTPPort = ftp.Port();
    d.FTPUsername = "backup";
    d.FTPPassword = "ftp-pass";
    d.FTPInitialDirectory = "/";
    d.DownloadDirectory = sandbox.Path("downloads/alpha").generic_string();
    d.DownloadWhenDone = true;
    TKeltroSite& site = AddSite(d);
    const int32_t id = site.Definition().SiteID;

    site.StartBackup(nullptr);
    ASSERT_TRUE(RunUntil([&] {
        return site.IsNotBusy() && site.DownloadWorker() && site.DownloadWorker()->Ended();
    }));

    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle) << site.Metadata().LastError;
    EXPECT_TRUE(site.Metadata().Warnings.empty());
    // The drops really happened, and each further attempt went on where the last one broke
    // (whatever was in flight when the server cut the connection is lost, so not exactly at the
    // server's count).
    EXPECT_EQ(countLinesStartingWith(LogMessages(site), "Connection lost at "), 2u);
    std::vector<int64_t> resumedAt;
    for (const std::string& line : ftp.Transcript())
        if (line.rfind("REST ", 0) == 0)
            resumedAt.push_back(std::stoll(line.substr(5)));
    ASSERT_EQ(resumedAt.size(), 2u) << ::testing::PrintToString(ftp.Transcript());
    EXPECT_GT(resumedAt[0], 0);
    EXPECT_GT(resumedAt[1], resumedAt[0]);
    EXPECT_LT(resumedAt[1], static_cast<int64_t>(sizes[0]));

    const fs::path folder = d.DownloadDirectory;
    const std::optional<TLocalCopy> copy = LastLocalCopy(DatabaseConnection(), id);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->ArchiveName, kParts[0]);
    EXPECT_EQ(fs::path(copy->Folder), fs::absolute(folder).lexically_normal());
    ASSERT_EQ(copy->Parts.size(), kParts.size());
    int64_t total = 0;
    for (size_t i = 0; i < kParts.size(); ++i) {
        const TLocalCopyPart& part = copy->Parts[i];
        EXPECT_EQ(part.FileName, kParts[i]);
        EXPECT_EQ(part.Size, static_cast<int64_t>(sizes[i]));
        EXPECT_EQ(part.SHA256, sha256Of(contents[i])) << kParts[i];
        EXPECT_EQ(part.ServerDigest, "SHA-256") << kParts[i];
        EXPECT_EQ(ReadFileText(folder / kParts[i]), contents[i]) << kParts[i];
        total += part.Size;
    }

    // The checksum list beside the parts is one the system's own tool accepts.
    const std::string command = "cd '" + folder.string() + "' && sha256sum --quiet --strict -c '" +
                                kParts[0] + ".sha256' >'" + sandbox.Path("sha256sum.out").string() +
                                "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << sandbox.ReadFile("sha256sum.out");
    std::string listed = ReadFileText(folder / (kParts[0] + ".sha256"));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3);

    const std::vector<TRunRecord> runs = RunsOfSite(DatabaseConnection(), id);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].Kind, TRunKind::Download);
    EXPECT_EQ(runs[0].Outcome, TRunOutcome::Success);
    EXPECT_EQ(runs[0].Bytes, total);
    EXPECT_EQ(runs[0].Error, "");
    EXPECT_EQ(runs[1].Kind, TRunKind::Backup);
    EXPECT_EQ(runs[1].Outcome, TRunOutcome::Success);
    EXPECT_LE(runs[1].EndedAt, runs[0].StartedAt);
}

} // namespace
} // namespace tlv::test
