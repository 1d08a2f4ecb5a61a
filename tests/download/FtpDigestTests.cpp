/*
 * Checks the Hasher against fixed digests and the system's checksum tools, then drives FtpClient
 * against a scripted DigestFtpServer to test how a remote digest is chosen, how lies and refusals
 * come back, and how REST offsets and dropped transfers behave. The FtpDigestTest fixture writes
 * one 1 MiB pattern file into the sandbox root at SetUp. Each Connect call tears down the previous
 * client and server and starts a fresh server in its own peer directory, so one test can loop over
 * several server setups. Fetch and CommandsAfterLogin act on whatever client and server Connect
 * last made, so Connect must come first.
 */
#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "download/Digest.h"
#include "download/FtpClient.h"
#include "download/FtpError.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>

namespace tlv {
namespace {

using namespace std::chrono_literals;
using test::DigestFtpServer;
using Lines = std::vector<std::string>;

// 1024 * 1024 = 1048576 bytes, the size of every pattern file written here.
constexpr std::size_t PartSize = 1024 * 1024;

// The first word a command prints: the digest of `sha256sum FILE` and its kin.
std::string firstWordOf(const std::string& command) {
    // Collects all of the command's output; if popen fails the text stays empty and the function
    // returns an empty string, which the length assertion in the digest test then catches.
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        pclose(pipe);
    }
    // Cuts at the first space or newline; with neither, find_first_of yields npos and substr keeps
    // the whole text.
    return output.substr(0, output.find_first_of(" \n"));
}

// Reference digest of a whole string in a single Update call, used to check what the server
// reports.
std::string hexOf(TDigestAlgorithm algorithm, const std::string& bytes) {
    Hasher hasher(algorithm);
    hasher.Update(bytes.data(), bytes.size());
    return hasher.FinishHex();
}

TEST(DigestTest, MatchesKnownVectorsAndTheSystemsTools) {
    test::Sandbox sandbox;
    const std::string pattern = test::PatternBytes(PartSize);
    sandbox.WriteFile("pattern.bin", pattern);
    // Single quotes keep a sandbox path containing spaces as one shell word for the tool commands
    // below.
    const std::string file = "'" + sandbox.Path("pattern.bin").string() + "'";
    struct Case {
        TDigestAlgorithm algorithm;
        std::string empty, abc, toolCommand;
    } cases[] = {
        {TDigestAlgorithm::SHA256,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "sha256sum " + file},
        {TDigestAlgorithm::SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "a9993e364706816aba3e25717850c26c9cd0d89d", "sha1sum " + file},
        {TDigestAlgorithm::MD5, "d41d8cd98f00b204e9800998ecf8427e",
         "900150983cd24fb0d6963f7d28e17f72", "md5sum " + file},
        {TDigestAlgorithm::CRC32, "00000000", "352441c2",
         test::SystemPython() +
             " -c \"import sys, zlib; print('%08x' % zlib.crc32(open(sys.argv[1], 'rb').read()))\" " +
             file},
    };
    // One hasher per algorithm is finished three times in a row, so each FinishHex must reset it;
    // otherwise the later expectations would include leftover input.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(DigestAlgorithmName(c.algorithm)));
        Hasher hasher(c.algorithm);
        EXPECT_EQ(hasher.FinishHex(), c.empty);
        // A finished hasher starts afresh, and chunks add up to the whole.
        hasher.Update("a", 1);
        hasher.Update("bc", 2);
        EXPECT_EQ(hasher.FinishHex(), c.abc);
        // Odd chunk sizes cross every internal block boundary.
        for (std::size_t at = 0; at < pattern.size(); at += 7777)
            hasher.Update(pattern.data() + at, std::min<std::size_t>(7777, pattern.size() - at));
        // The tool hashes the same file from disk, so a match shows the chunked Update calls gave
        // the digest of the whole file.
        const std::string expected = firstWordOf(c.toolCommand);
        // Stops this case if the tool failed or printed something other than one digest, so an
        // empty or wrong-length expected value never reaches the comparison.
        ASSERT_EQ(expected.size(), DigestHexLength(c.algorithm)) << c.toolCommand;
        EXPECT_EQ(hasher.FinishHex(), expected);
    }
}

class FtpDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_content = test::PatternBytes(PartSize);
        m_sandbox.WriteFile("root/part.bin", m_content);
    }

    // Drops the client before the server it talks to; the counter gives each new server a fresh
    // peer directory, while all of them serve the same root holding part.bin.
    FtpClient& Connect(const DigestFtpServer::Options& options) {
        m_client.reset();
        m_server.reset();
        m_server = std::make_unique<DigestFtpServer>(
            m_sandbox.Path("peer" + std::to_string(++m_servers)), m_sandbox.Path("root"), "bob",
            "secret", options);
        TFtpSettings s;
        s.Host = "127.0.0.1";
        s.Port = static_cast<uint16_t>(m_server->Port());
        s.Username = "bob";
        s.Password = "secret";
        s.ConnectTimeout = 5s;
        s.ReplyTimeout = 5s;
        m_client = std::make_unique<FtpClient>(s);
        m_client->Connect();
        m_client->SetTransferType(TFtpTransferType::Binary);
        return *m_client;
    }

    // Offset 0 is the default; a nonzero offset asks for the file from that byte on.
    std::string Fetch(int64_t offset = 0) {
        std::string received;
        m_client->Retrieve(
            "part.bin", [&](const char* d, std::size_t n) { received.append(d, n); }, {}, offset);
        return received;
    }

    // The commands after the login and TYPE I.
    Lines CommandsAfterLogin() const {
        Lines transcript = m_server->Transcript();
        auto type = std::find(transcript.begin(), transcript.end(), "TYPE I");
        return type == transcript.end() ? Lines{} : Lines(type + 1, transcript.end());
    }

    test::Sandbox m_sandbox;
    std::string m_content;
    std::unique_ptr<DigestFtpServer> m_server;
    std::unique_ptr<FtpClient> m_client;
    int m_servers = 0;
};

TEST_F(FtpDigestTest, ChoosesTheStrongestDigestOffered) {
    // without names commands the server leaves out, hashAlgorithms is what it offers for HASH when
    // non-empty, and commands is the exact transcript tail expected.
    struct Case {
        Lines without;
        std::string hashAlgorithms;
        std::optional<TDigestAlgorithm> expected;
        Lines commands;
    } cases[] = {
        {{}, "MD5,SHA-1,SHA-256", TDigestAlgorithm::SHA256, {"OPTS HASH SHA-256", "HASH part.bin"}},
        // A weaker HASH loses to a stronger X command.
        {{}, "SHA-1,MD5", TDigestAlgorithm::SHA256, {"XSHA256 part.bin"}},
        {{"XSHA256"}, "MD5,SHA-1", TDigestAlgorithm::SHA1, {"OPTS HASH SHA-1", "HASH part.bin"}},
        {{"HASH"}, "", TDigestAlgorithm::SHA256, {"XSHA256 part.bin"}},
        {{"HASH", "XSHA256"}, "", TDigestAlgorithm::SHA1, {"XSHA1 part.bin"}},
        {{"HASH", "XSHA256", "XSHA1"}, "", TDigestAlgorithm::MD5, {"XMD5 part.bin"}},
        {{"HASH", "XSHA256", "XSHA1", "XMD5"}, "", TDigestAlgorithm::CRC32, {"XCRC part.bin"}},
        {{"HASH", "XSHA256", "XSHA1", "XMD5", "XCRC"}, "", std::nullopt, {}},
    };
    // The rows walk down the client's preference: removing each stronger command makes it fall to
    // SHA-256, SHA-1, MD5 and then CRC32, and with all gone it sends nothing and returns no
    // digest.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.without) + " HASH " + c.hashAlgorithms);
        DigestFtpServer::Options options;
        options.Without = c.without;
        // An empty string leaves the server's own default HASH list.
        if (!c.hashAlgorithms.empty())
            options.HashAlgorithms = c.hashAlgorithms;
        FtpClient& client = Connect(options);
        const auto digest = client.RemoteDigest("part.bin");
        ASSERT_EQ(digest.has_value(), c.expected.has_value());
        if (digest) {
            EXPECT_EQ(digest->Algorithm, *c.expected);
            EXPECT_EQ(digest->Hex, hexOf(*c.expected, m_content));
        }
        // An exact match shows the client chose from what was advertised without trying other
        // commands, and that HASH is preceded by OPTS HASH selecting the algorithm.
        EXPECT_EQ(CommandsAfterLogin(), c.commands);
    }
}

TEST_F(FtpDigestTest, ReturnsALyingDigestAsToldAndRaisesOnARefusal) {
    DigestFtpServer::Options liar;
    liar.Lie = true;
    const auto told = Connect(liar).RemoteDigest("part.bin");
    ASSERT_TRUE(told);
    const std::string truth = hexOf(TDigestAlgorithm::SHA256, m_content);
    ASSERT_EQ(told->Hex.size(), truth.size());
    // std::mismatch gives the first differing position; expecting the last index, 63 for a
    // 64-character SHA-256 hex, means the liar changes only the final digit and the client returns
    // it as told.
    EXPECT_EQ(std::mismatch(truth.begin(), truth.end(), told->Hex.begin()).first - truth.begin(),
              static_cast<long>(truth.size()) - 1);

    // Once with HASH and once without, so both the HASH path and the XSHA256 path meet the 550
    // reply.
    for (const Lines& without : {Lines{}, Lines{"HASH"}}) {
        DigestFtpServer::Options refusing;
        refusing.Without = without;
        refusing.DigestError = "550 Checksum not available now.";
        FtpClient& client = Connect(refusing);
        try {
            client.RemoteDigest("part.bin");
            ADD_FAILURE() << "a refused digest must raise";
        } catch (const EFtpError& e) {
            EXPECT_EQ(e.Code(), 550);
            // The reply code is split off, and what() keeps only the text after it.
            EXPECT_STREQ(e.what(), "Checksum not available now.");
        }
        // The session goes on.
        EXPECT_EQ(Fetch(), m_content);
    }
}

TEST_F(FtpDigestTest, ResumesFromAnOffsetWhereRestStreamIsOffered) {
    FtpClient& client = Connect({});
    EXPECT_TRUE(client.SupportsRestStream());
    // The default server offers stream resume and these three HASH algorithms, in this order, as
    // the client read them.
    EXPECT_EQ(client.HashAlgorithms(), (Lines{"SHA-256", "SHA-1", "MD5"}));
    // 524288 is half of the 1048576-byte file, so exactly the second half must arrive.
    EXPECT_EQ(Fetch(524288), m_content.substr(524288));
    const Lines commands = CommandsAfterLogin();
    auto rest = std::find(commands.begin(), commands.end(), "REST 524288");
    ASSERT_NE(rest, commands.end());
    // Checked on its own so that rest[1] is never read past the end.
    ASSERT_NE(rest + 1, commands.end());
    EXPECT_EQ(rest[1], "RETR part.bin");
    // No REST for a whole file.
    EXPECT_EQ(Fetch(), m_content);
    const Lines after = CommandsAfterLogin();
    // Still exactly one REST after the whole-file fetch, so offset 0 sends none.
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const std::string& c) { return c.starts_with("REST"); }),
              1);

    DigestFtpServer::Options noRest;
    noRest.Without = {"REST"};
    FtpClient& plain = Connect(noRest);
    EXPECT_FALSE(plain.SupportsRestStream());
    // A nonzero offset raises when the server lacks REST; the whole fetch after it shows the
    // session still works.
    EXPECT_THROW(Fetch(524288), EFtpError);
    EXPECT_EQ(Fetch(), m_content);
}

TEST_F(FtpDigestTest, ADroppedTransferRaisesAndTheNextOneWorks) {
    // With false only the first transfer is cut; with true every transfer is cut at 300000 bytes.
    for (bool everyTime : {false, true}) {
        SCOPED_TRACE(everyTime ? "every time" : "once");
        DigestFtpServer::Options dropping;
        dropping.DropAfter = 300000;
        dropping.DropEveryTime = everyTime;
        Connect(dropping);
        std::string received;
        EXPECT_THROW(m_client->Retrieve(
                         "part.bin", [&](const char* d, std::size_t n) { received.append(d, n); }),
                     EFtpError);
        // Whatever arrived before the drop must be an exact prefix of the file, no longer than
        // 300000 bytes.
        EXPECT_EQ(received, m_content.substr(0, received.size()));
        EXPECT_LE(received.size(), 300000u);
        if (everyTime)
            EXPECT_THROW(Fetch(300000), EFtpError);
        else
            EXPECT_EQ(Fetch(received.size()), m_content.substr(received.size()));
    }
}

} // namespace
} // namespace tlv
