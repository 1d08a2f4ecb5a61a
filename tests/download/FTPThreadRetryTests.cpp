// The download worker against a server that drops transfers and offers digests: resumed and
// repeated attempts, and parts checked against the server's own digest.
#include "WorkerHarness.h"
#include "common/FtpServers.h"
#include "core/Text.h"
#include "download/Digest.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

namespace tlv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::DigestFtpServer;

// One part is exactly 1024 * 1024 = 1048576 bytes, which the worker's log shows as "1.0 MB"; each
// drop point below is set as a fraction of this size.
constexpr std::size_t PartSize = 1024 * 1024;

// The same seed always gives the same bytes, so a test can rebuild a file's content later to
// compute its expected digest. Each byte keeps only the low 8 bits of a 32-bit draw.
std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// Computes the reference digest locally, to compare with what the worker records and with what the
// server claims.
std::string hexOf(TDigestAlgorithm algorithm, const std::string& bytes) {
    Hasher hasher(algorithm);
    hasher.Update(bytes.data(), bytes.size());
    return hasher.FinishHex();
}

// count_if returns a signed difference, so the count is cast to size_t for comparisons against
// values such as 1u.
std::size_t countStartingWith(const Lines& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Every test starts with a 1 MiB random file at backups/site.kta under the served root. Serve must
// run before Worker, because Worker reads the running server's port.
class FTPThreadRetry : public test::WorkerHarness {
protected:
    // The fixed seed 13 makes the large part's content identical on every run.
    FTPThreadRetry() : m_content(randomBytes(PartSize, 13)) {
        m_sandbox.WriteFile("ftproot/backups/site.kta", m_content);
    }

    // The returned reference stays valid only until the next Serve. The counter gives each server
    // its own digest folder (digest1, digest2, ...), so the cases in a loop never share one.
    DigestFtpServer& Serve(const DigestFtpServer::Options& options) {
        // The old server is destroyed before the new one is built, so two servers never exist at
        // once.
        m_server.reset();
        m_server = std::make_unique<DigestFtpServer>(
            m_sandbox.Path("digest" + std::to_string(++m_servers)), m_sandbox.Path("ftproot"),
            "bob", "secret", options);
        return *m_server;
    }

    // A worker for `names` on the running server, with short waits between the attempts.
    std::unique_ptr<TFTPThread> Worker(const Lines& names, Events& events,
                                       std::vector<std::chrono::milliseconds> waits = {20ms, 20ms,
                                                                                       20ms}) {
        // Dereferences m_server, so a server must already be running.
        auto worker = Make(names, events);
        worker->LoadSiteDefinition(Definition(m_server->Port()));
        // The three 20 ms defaults are what the log quotes as "in 20 ms"; with them the tests
        // expect four attempts in all.
        worker->SetRetryWaits(std::move(waits));
        return worker;
    }

    // After a failed run, neither the final file nor its .part file may remain.
    void ExpectNothingKept(const Events& events) {
        EXPECT_EQ(events.complete, 0);
        EXPECT_FALSE(fs::exists(Downloads() / "site.kta"));
        EXPECT_FALSE(fs::exists(Downloads() / "site.kta.part"));
    }

    std::string m_content;
    std::unique_ptr<DigestFtpServer> m_server;
    int m_servers = 0;
};

// One drop in the middle of the second part: the first is not fetched again, the second goes
// on from where it broke (or from its start without REST) and is checked as a whole.
TEST_F(FTPThreadRetry, ADroppedPartResumesOrRestartsAndIsVerifiedWhole) {
    // 20000 bytes is far below the drop at 524288 bytes, so this part arrives whole in the first
    // session.
    const std::string small = randomBytes(20000, 7);
    m_sandbox.WriteFile("ftproot/backups/site.k01", small);
    // The same scenario runs twice: once with REST support and once with REST removed from the
    // server.
    for (bool rest : {true, false}) {
        SCOPED_TRACE(rest ? "REST STREAM" : "without REST");
        // The downloads folder is emptied so that files left by the first pass cannot satisfy the
        // second.
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        DigestFtpServer::Options options;
        // The server breaks the transfer after 524288 bytes, half of the large part.
        options.DropAfter = PartSize / 2;
        if (!rest)
            options.Without = {"REST"};
        Serve(options);
        Events events;
        // The small part first, below the drop; the big one breaks.
        auto worker = Worker({"site.k01", "site.kta"}, events);
        Run(*worker);

        EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
        EXPECT_EQ(events.complete, 1);
        EXPECT_TRUE(m_sandbox.ReadFile("downloads/site.kta") == m_content);
        EXPECT_TRUE(m_sandbox.ReadFile("downloads/site.k01") == small);
        EXPECT_FALSE(fs::exists(Downloads() / "site.kta.part"));

        const Lines transcript = m_server->Transcript();
        // The small part is fetched once; the large part is fetched twice, once broken and once
        // retried.
        EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "RETR site.k01"), 1);
        EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "RETR site.kta"), 2);
        // A second session, logged in and in the backup folder again.
        EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "CWD /backups"), 2);
        // Finds the first REST command the worker sent, if there is one.
        const auto restAt =
            std::find_if(transcript.begin(), transcript.end(),
                         [](const std::string& c) { return c.starts_with("REST "); });
        int64_t offset = 0;
        if (rest) {
            ASSERT_NE(restAt, transcript.end());
            // substr(5) skips "REST " and leaves only the offset digits.
            offset = std::stoll(restAt->substr(5));
            EXPECT_GT(offset, 0);
            // The resume offset cannot exceed what the server sent before the drop, so it lies
            // between 1 and 524288.
            EXPECT_LE(offset, static_cast<int64_t>(PartSize / 2));
            ASSERT_NE(restAt + 1, transcript.end());
            // The REST must come directly before the repeated RETR; otherwise the offset would not
            // apply to it.
            EXPECT_EQ(restAt[1], "RETR site.kta");
        } else {
            EXPECT_EQ(restAt, transcript.end());
        }
        const auto retryLine =
            std::find_if(events.log.begin(), events.log.end(),
                         [](const std::string& l) { return l.starts_with("Connection lost at "); });
        ASSERT_NE(retryLine, events.log.end()) << ::testing::PrintToString(events.log);
        if (rest) {
            // With REST, the log reports the same offset the worker sent to the server, formatted
            // by FormatBytes.
            EXPECT_TRUE(retryLine->starts_with("Connection lost at " +
                                               FormatBytes(static_cast<double>(offset)) + " of"))
                << *retryLine;
        }
        // The large part is second in the list, so it is "part 2". It resumes with REST and
        // restarts without it, on attempt 2 of 4.
        EXPECT_TRUE(retryLine->ends_with(" of 1.0 MB; " +
                                         std::string(rest ? "resuming" : "restarting") +
                                         " part 2 in 20 ms (attempt 2 of 4)"))
            << *retryLine;
        // DropEveryTime is not set here, so only the first transfer breaks and the second attempt
        // finishes.
        EXPECT_EQ(countStartingWith(events.log, "Connection lost at "), 1u);
        EXPECT_TRUE(Contains(events.log, "Part 2 matches the server's SHA-256 checksum"))
            << ::testing::PrintToString(events.log);

        // VerifiedParts follows the list order, so index 1 is site.kta. Its SHA-256 covers the
        // whole part, although it arrived in two pieces.
        const auto& verified = worker->VerifiedParts();
        ASSERT_EQ(verified.size(), 2u);
        EXPECT_EQ(verified[1].FileName, "site.kta");
        EXPECT_EQ(verified[1].Size, static_cast<int64_t>(PartSize));
        EXPECT_EQ(verified[1].SHA256, hexOf(TDigestAlgorithm::SHA256, m_content));
        EXPECT_EQ(verified[1].ServerDigest, TDigestAlgorithm::SHA256);
    }
}

TEST_F(FTPThreadRetry, DropsOnEveryAttemptFailThePartAfterFourAttempts) {
    DigestFtpServer::Options options;
    // Four resumed quarters of this would not make the whole part.
    options.DropAfter = PartSize / 8;
    // Every RETR breaks, not only the first. At most 4 × 131072 = 524288 bytes ever arrive, so the
    // part can never complete.
    options.DropEveryTime = true;
    Serve(options);
    Events events;
    auto worker = Worker({"site.kta"}, events);
    Run(*worker);

    EXPECT_EQ(events.failures, Lines{Translate("FTP_ERROR_TRANSPORT")});
    ExpectNothingKept(events);
    const Lines transcript = m_server->Transcript();
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "RETR site.kta"), 4);
    // Every retry resumes, so there is one REST for each of the three attempts after the first.
    EXPECT_EQ(countStartingWith(transcript, "REST "), 3u);
    Lines retries;
    for (const auto& line : events.log)
        if (line.starts_with("Connection lost at "))
            retries.push_back(line.substr(line.find(" of ")));
    EXPECT_EQ(retries, (Lines{" of 1.0 MB; resuming part 1 in 20 ms (attempt 2 of 4)",
                              " of 1.0 MB; resuming part 1 in 20 ms (attempt 3 of 4)",
                              " of 1.0 MB; resuming part 1 in 20 ms (attempt 4 of 4)"}));
    EXPECT_TRUE(Contains(events.log, "Giving up on part 1 after 4 attempts"))
        << ::testing::PrintToString(events.log);
    // A part that never completed is not recorded as verified.
    EXPECT_TRUE(worker->VerifiedParts().empty());
}

TEST_F(FTPThreadRetry, AnAbortDuringTheWaitEndsTheRunAtOnce) {
    DigestFtpServer::Options options;
    options.DropAfter = PartSize / 2;
    Serve(options);
    Events events;
    // A single 60 s wait ensures the abort lands while the worker is waiting between attempts, not
    // while it is transferring.
    auto worker = Worker({"site.kta"}, events, {60s});
    // The abort is issued as soon as the retry is announced, just before the wait begins.
    m_onLog = [&](const std::string& line) {
        if (line.starts_with("Connection lost at "))
            worker->AbortDownload();
    };
    Run(*worker, 20s);

    // As an abort during the transfer: a failure without a message of its own.
    EXPECT_EQ(events.failures, Lines{""});
    EXPECT_TRUE(Contains(events.log, "Download aborted by user request"));
    ExpectNothingKept(events);
    const Lines transcript = m_server->Transcript();
    // Only one RETR appears, because no attempt follows the abort.
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "RETR site.kta"), 1);
}

TEST_F(FTPThreadRetry, EachDigestFormOfTheServerIsChecked) {
    // without lists the commands removed from the server, hashAlgorithms is the list HASH
    // advertises (empty keeps the server default), and expected is the algorithm the worker should
    // end up using. The cases show the preference order SHA-256, then SHA-1, then MD5, then CRC32,
    // whatever the advertised order. For example, "MD5,SHA-1" with XSHA256 removed still yields
    // SHA-1.
    struct Case {
        Lines without;
        std::string hashAlgorithms;
        std::optional<TDigestAlgorithm> expected;
    } cases[] = {
        {{}, "SHA-256,SHA-1,MD5", TDigestAlgorithm::SHA256},
        {{"XSHA256"}, "MD5,SHA-1", TDigestAlgorithm::SHA1},
        {{"XSHA256", "XSHA1"}, "MD5", TDigestAlgorithm::MD5},
        {{"HASH"}, "", TDigestAlgorithm::SHA256},
        {{"HASH", "XSHA256"}, "", TDigestAlgorithm::SHA1},
        {{"HASH", "XSHA256", "XSHA1"}, "", TDigestAlgorithm::MD5},
        {{"HASH", "XSHA256", "XSHA1", "XMD5"}, "", TDigestAlgorithm::CRC32},
        {{"HASH", "XSHA256", "XSHA1", "XMD5", "XCRC"}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.without) + " HASH " + c.hashAlgorithms);
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        DigestFtpServer::Options options;
        options.Without = c.without;
        // An empty string leaves the server's default HASH list in place.
        if (!c.hashAlgorithms.empty())
            options.HashAlgorithms = c.hashAlgorithms;
        Serve(options);
        Events events;
        auto worker = Worker({"site.kta"}, events);
        Run(*worker);

        EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
        EXPECT_TRUE(m_sandbox.ReadFile("downloads/site.kta") == m_content);
        ASSERT_EQ(worker->VerifiedParts().size(), 1u);
        EXPECT_EQ(worker->VerifiedParts()[0].ServerDigest, c.expected);
        // Whichever digest the server offers, the worker still records its own SHA-256 of the
        // bytes it received.
        EXPECT_EQ(worker->VerifiedParts()[0].SHA256, hexOf(TDigestAlgorithm::SHA256, m_content));
        // With no digest on offer (the last case), the log states that only sizes are checked.
        const std::string told =
            c.expected ? "Part 1 matches the server's " +
                             std::string(DigestAlgorithmName(*c.expected)) + " checksum"
                       : "The server offers no checksum; only the size of the parts is checked";
        EXPECT_TRUE(Contains(events.log, told)) << ::testing::PrintToString(events.log);
    }
}

TEST_F(FTPThreadRetry, ALyingDigestFailsEveryAttemptFromTheStart) {
    DigestFtpServer::Options options;
    // With Lie set, the server reports a digest that does not match the file.
    options.Lie = true;
    options.Without = {"HASH", "XSHA256", "XSHA1"}; // MD5, taken on the way beside SHA-256
    Serve(options);
    Events events;
    auto worker = Worker({"site.kta"}, events);
    Run(*worker);

    EXPECT_EQ(events.failures,
              Lines{FormatTemplate(Translate("FTP_ERROR_CHECKSUM"), {"site.kta"})});
    ExpectNothingKept(events);
    const Lines transcript = m_server->Transcript();
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "RETR site.kta"), 4);
    // None of the four attempts resumes; each mismatched attempt starts the part over from byte
    // zero.
    EXPECT_EQ(countStartingWith(transcript, "REST "), 0u);
    const std::string truth = hexOf(TDigestAlgorithm::MD5, m_content);
    const std::string mismatch = "Checksum mismatch for part 1: the server has MD5 ";
    const auto line = std::find_if(events.log.begin(), events.log.end(),
                                   [&](const std::string& l) { return l.starts_with(mismatch); });
    ASSERT_NE(line, events.log.end()) << ::testing::PrintToString(events.log);
    // The worker's own MD5 matches the true content, while the server's value differs from it.
    EXPECT_TRUE(line->ends_with(", we received MD5 " + truth)) << *line;
    EXPECT_NE(*line, mismatch + truth + ", we received MD5 " + truth);
    // There is one mismatch line for each of the four attempts.
    EXPECT_EQ(countStartingWith(events.log, mismatch), 4u);
    for (int attempt = 2; attempt <= 4; ++attempt)
        EXPECT_TRUE(Contains(events.log, "Restarting part 1 in 20 ms (attempt " +
                                             std::to_string(attempt) + " of 4)"));
    EXPECT_TRUE(Contains(events.log, "Giving up on part 1 after 4 attempts"));
}

TEST_F(FTPThreadRetry, ARefusedDigestLeavesTheSizeCheck) {
    DigestFtpServer::Options options;
    // The server answers the digest request with a 550 reply. The log quotes the reply's text
    // without its code.
    options.DigestError = "550 Checksum not available now.";
    Serve(options);
    Events events;
    auto worker = Worker({"site.kta"}, events);
    Run(*worker);

    EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
    EXPECT_EQ(events.complete, 1);
    EXPECT_TRUE(m_sandbox.ReadFile("downloads/site.kta") == m_content);
    EXPECT_TRUE(Contains(events.log, "The server could not tell the checksum of part 1 "
                                     "(Checksum not available now.); only its size was checked"))
        << ::testing::PrintToString(events.log);
    ASSERT_EQ(worker->VerifiedParts().size(), 1u);
    // ServerDigest stays empty, but the worker's own SHA-256 is still recorded.
    EXPECT_FALSE(worker->VerifiedParts()[0].ServerDigest);
    EXPECT_EQ(worker->VerifiedParts()[0].SHA256, hexOf(TDigestAlgorithm::SHA256, m_content));
}

// The checksum list beside the parts is one the real sha256sum accepts, and it is about the very
// bytes that arrived: a flipped byte afterwards makes the check fail. Log mode writes none.
TEST_F(FTPThreadRetry, TheChecksumListBesideThePartsPassesSha256sum) {
    // Seed 7 again, so the expected digest for this part can be rebuilt below from
    // randomBytes(20000, 7).
    m_sandbox.WriteFile("ftproot/backups/site.k01", randomBytes(20000, 7));
    Serve({});
    Events events;
    auto worker = Worker({"site.kta", "site.k01"}, events);
    Run(*worker);
    ASSERT_EQ(events.complete, 1) << ::testing::PrintToString(events.log);
    EXPECT_TRUE(worker->Warnings().empty());
    EXPECT_TRUE(std::count(events.log.begin(), events.log.end(),
                           "Wrote the checksum list site.kta.sha256") == 1);
    // The list is named after the first name in the list. It holds one "digest, two spaces, name"
    // line per part, in list order, which is the format sha256sum -c reads.
    EXPECT_EQ(m_sandbox.ReadFile("downloads/site.kta.sha256"),
              hexOf(TDigestAlgorithm::SHA256, m_content) + "  site.kta\n" +
                  hexOf(TDigestAlgorithm::SHA256, randomBytes(20000, 7)) + "  site.k01\n");
    // Nothing left behind under a temporary name.
    Lines files;
    for (const auto& entry : fs::directory_iterator(Downloads()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Lines{"site.k01", "site.kta", "site.kta.sha256"}));

    // The list holds bare file names, so the check runs from inside the downloads folder. This
    // needs a POSIX shell with sha256sum available.
    const std::string check =
        "cd '" + Downloads().string() + "' && sha256sum -c --quiet site.kta.sha256";
    EXPECT_EQ(std::system(check.c_str()), 0);
    // A bitwise complement always differs from the original byte, so the file is certain to
    // change.
    const char flipped = static_cast<char>(~m_sandbox.ReadFile("downloads/site.k01")[12345]);
    {
        std::fstream part(Downloads() / "site.k01",
                          std::ios::in | std::ios::out | std::ios::binary);
        part.seekp(12345);
        part.put(flipped);
    }
    EXPECT_NE(std::system((check + " >/dev/null 2>&1").c_str()), 0);

    // A list that cannot take its name (a folder holds it) leaves the download a success with
    // a warning, and no temporary file behind.
    fs::remove_all(Downloads());
    // A folder under the list's name keeps the list from being written.
    fs::create_directories(Downloads() / "site.kta.sha256");
    Events blocked;
    auto blockedWorker = Worker({"site.kta", "site.k01"}, blocked);
    Run(*blockedWorker);
    EXPECT_EQ(blocked.complete, 1);
    EXPECT_TRUE(blocked.failures.empty()) << ::testing::PrintToString(blocked.log);
    ASSERT_EQ(blockedWorker->Warnings().size(), 1u);
    // Filling the template with an empty second value gives its fixed leading text. Only that
    // prefix is compared, because the reason that follows can vary.
    EXPECT_TRUE(blockedWorker->Warnings()[0].starts_with(
        FormatTemplate(Translate("FTP_WARNING_NOMANIFEST"), {"site.kta.sha256", ""})));
    // The three entries are the two parts and the blocking folder; no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(Downloads()), fs::directory_iterator()), 3);

    fs::remove_all(Downloads());
    fs::create_directories(Downloads());
    m_sandbox.WriteFile("ftproot/backups/keltro.log", "line\n");
    Events logEvents;
    // The third argument enables log mode. Make is called directly, so no retry waits are set.
    auto logWorker = Make({"site.kta"}, logEvents, true);
    logWorker->LoadSiteDefinition(Definition(m_server->Port()));
    Run(*logWorker);
    EXPECT_EQ(logEvents.complete, 1) << ::testing::PrintToString(logEvents.log);
    EXPECT_TRUE(fs::exists(Downloads() / "site.kta.log"));
    // In log mode no checksum list is written, neither for the part nor for the log.
    EXPECT_FALSE(fs::exists(Downloads() / "site.kta.sha256"));
    EXPECT_FALSE(fs::exists(Downloads() / "site.kta.log.sha256"));
}

} // namespace
} // namespace tlv
