// tolvane-cli verify over a copy made by a real backup (the remote API test server and the
// digest-offering FTP peer): a whole copy passes, and each kind of damage done to it afterwards
// is named, in text and JSON. And delete takes the site's records with it.

#include "cli/CliFixture.h"
#include "storage/SQLite.h"

#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

class CliVerify : public CliTest {
protected:
    // The remote API server and an FTP server that offers the parts' digests.
    void StartDigestPeers() {
        server = std::make_unique<XmlRpcPeer>(sandbox.Path("xmlrpc"));
        const fs::path root = sandbox.Path("ftproot");
        fs::create_directories(root);
        for (size_t i = 0; i < kParts.size(); ++i) {
            std::ofstream out(root / kParts[i], std::ios::binary);
            for (size_t b = 0; b < PartSize(i); ++b)
                out.put(static_cast<char>((b * 7 + i) % 251));
        }
        digestFtp = std::make_unique<DigestFtpServer>(sandbox.Path("ftp"), root, kFtpUser,
                                                      kFtpPassword, DigestFtpServer::Options{});
    }

    std::string AddDigestSite(const std::string& name) {
        const CliResult result =
            Cli({"add",
                 "--name",
                 name,
                 "--url",
                 "http://127.0.0.1:" + std::to_string(server->Port()) + XmlRpcPeer::Path(),
                 "--user",
                 XmlRpcPeer::User(),
                 "--password",
                 XmlRpcPeer::Password(),
                 "--ftp-host",
                 "127.0.0.1",
                 "--ftp-port",
                 std::to_string(digestFtp->Port()),
                 "--ftp-user",
                 kFtpUser,
                 "--ftp-password",
                 kFtpPassword,
                 "--ftp-dir",
                 "/",
                 "--download-dir",
                 DownloadFolder(name).string(),
                 "--no-probe"});
        EXPECT_EQ(result.ExitCode, 0) << result.Err;
        return result.Out.substr(0, result.Out.find('\n'));
    }

    // Rows of our record tables that belong to the site.
    int64_t recordRows(const std::string& siteID) {
        TSQLiteDatabase db(database);
        int64_t rows = 0;
        for (const char* table : {"LocalCopies", "RunHistory"}) {
            auto query = db.Query(std::string("SELECT COUNT(*) AS [N] FROM [") + table +
                                      "] WHERE [SiteID] = ?",
                                  {SQLInt(std::stoll(siteID))});
            if (query.Next())
                rows += query.FieldAsInteger("N");
        }
        return rows;
    }

    // The verdict of a line "<site>: <first part> (YYYY-MM-DD hh:mm:ss, 3 parts): <verdict>"; empty
    // when the line has another form.
    static std::string verdictOf(const std::string& site, const std::string& line) {
        std::smatch match;
        const std::regex form(
            R"(([^:]+): (\S+) \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, 3 parts\): (.+))");
        if (!std::regex_match(line, match, form) || match[1] != site || match[2] != kParts[0])
            return {};
        return match[3];
    }

    std::unique_ptr<DigestFtpServer> digestFtp;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST_F(CliVerify, AWholeCopyPassesAndEachDamageIsNamed) {
    StartDigestPeers();
    AddDigestSite("alpha");
    AddDigestSite("beta");
    const CliResult backup = Cli({"backup", "alpha"});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Err;
    const fs::path folder = DownloadFolder("alpha");

    CliResult result = Cli({"verify", "--all"});
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    std::vector<std::string> lines = linesOf(result.Out);
    ASSERT_EQ(lines.size(), 2u) << result.Out;
    EXPECT_EQ(verdictOf("alpha", lines[0]), "ok") << lines[0];
    EXPECT_EQ(lines[1], "beta: no local copies recorded");
    EXPECT_EQ(result.Err, "");

    // Damage done one after the other: one byte of the second part changed in place, the last
    // part cut short, the first removed. Each alone fails the check, and every bad part is
    // named in the copy's order.
    const std::string truncated =
        kParts[2] + " truncated (1000 of " + std::to_string(PartSize(2)) + " bytes)";
    const std::vector<std::pair<std::function<void()>, std::string>> damages = {
        {[&] {
             std::fstream part(folder / kParts[1], std::ios::in | std::ios::out | std::ios::binary);
             part.seekp(1000);
             part.put('\xff');
         },
         kParts[1] + " changed"},
        {[&] { fs::resize_file(folder / kParts[2], 1000); }, kParts[1] + " changed, " + truncated},
        {[&] { fs::remove(folder / kParts[0]); },
         kParts[0] + " missing, " + kParts[1] + " changed, " + truncated},
    };
    for (const auto& [damage, verdict] : damages) {
        damage();
        result = Cli({"verify", "alpha"});
        EXPECT_EQ(result.ExitCode, 1) << verdict;
        lines = linesOf(result.Out);
        ASSERT_EQ(lines.size(), 1u) << result.Out;
        EXPECT_EQ(verdictOf("alpha", lines[0]), verdict) << lines[0];
    }

    // The same as one JSON document: the sites, their copies, the parts and their states.
    result = Cli({"--json", "verify", "alpha", "beta"});
    EXPECT_EQ(result.ExitCode, 1);
    const nlohmann::json document = nlohmann::json::parse(result.Out);
    EXPECT_EQ(document["ok"], false);
    ASSERT_EQ(document["sites"].size(), 2u);
    const nlohmann::json& alpha = document["sites"][0];
    EXPECT_EQ(alpha["name"], "alpha");
    EXPECT_EQ(alpha["ok"], false);
    ASSERT_EQ(alpha["copies"].size(), 1u);
    const nlohmann::json& copy = alpha["copies"][0];
    EXPECT_EQ(copy["archive"], kParts[0]);
    EXPECT_EQ(fs::path(copy["folder"].get<std::string>()), fs::absolute(folder).lexically_normal());
    EXPECT_TRUE(std::regex_match(copy["completedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << copy["completedAt"];
    EXPECT_EQ(copy["ok"], false);
    ASSERT_EQ(copy["parts"].size(), 3u);
    const std::vector<std::pair<std::string, nlohmann::json>> expected = {
        {"missing", nullptr}, {"changed", PartSize(1)}, {"truncated", 1000}};
    for (size_t i = 0; i < 3; ++i) {
        const nlohmann::json& part = copy["parts"][i];
        EXPECT_EQ(part["file"], kParts[i]);
        EXPECT_EQ(part["state"], expected[i].first);
        EXPECT_EQ(part["size"], PartSize(i));
        EXPECT_EQ(part["actualSize"], expected[i].second);
        EXPECT_EQ(part["serverDigest"], "SHA-256");
        EXPECT_EQ(part["sha256"].get<std::string>().size(), 64u);
    }
    EXPECT_EQ(document["sites"][1], nlohmann::json({{"id", document["sites"][1]["id"]},
                                                    {"name", "beta"},
                                                    {"ok", true},
                                                    {"copies", nlohmann::json::array()}}));

    const CliResult unknown = Cli({"verify", "alpha", "nobody"});
    EXPECT_EQ(unknown.ExitCode, 2);
    EXPECT_EQ(unknown.Out, ""); // names are all resolved before any file is read
}

// A site's records go with it; a site added later under the same id starts without them.
TEST_F(CliVerify, DeleteRemovesTheSitesRecords) {
    StartDigestPeers();
    const std::string id = AddDigestSite("alpha");
    ASSERT_EQ(Cli({"backup", "alpha"}).ExitCode, 0);
    ASSERT_GT(recordRows(id), 0);

    const CliResult deleted = Cli({"delete", "alpha"});
    ASSERT_EQ(deleted.ExitCode, 0) << deleted.Err;
    EXPECT_EQ(recordRows(id), 0);
    EXPECT_TRUE(fs::exists(DownloadFolder("alpha") / kParts[0])); // the files stay

    const std::string newID = AddDigestSite("gamma");
    ASSERT_EQ(newID, id); // SQLite hands the highest id out again once its row is gone
    const CliResult result = Cli({"verify", newID});
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(result.Out, "gamma: no local copies recorded\n");
}

} // namespace
} // namespace tlv::test
