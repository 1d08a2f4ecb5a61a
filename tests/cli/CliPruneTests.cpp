// Retention on the command line: `prune` shows and applies each site's rule to copies the
// program downloaded itself, `set`/`show` take the sites' own settings, a download applies the
// rule on its own, and bad rules are refused or, stored, remove nothing.

#include "cli/CliFixture.h"
#include "core/Text.h"
#include "storage/SQLite.h"
#include "storage/SiteRecords.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

// Tests the prune command and retention rules through tolvane-cli. The CliPrune fixture reads back
// the download folder's files with their sizes, the SQLite records of a site's local copies, and
// the archive names in prune's JSON; download() runs a command that must exit 0. One test builds
// three recorded copies, shows the rule dry and then prunes to last=1. Another lets each download
// apply the rule and checks that a stored unreadable rule removes nothing. A third checks how set
// validates Retention, StaleAfterDays and HealthCheckURL, and that the address's secret is never
// echoed. kOlder is the archive-name prefix that a backup number and suffix complete.
const std::string kOlder = "site-www.example.com-backup-";

class CliPrune : public CliTest {
protected:
    // Every file below the site's download folder with its size.
    std::map<std::string, uintmax_t> files(const std::string& site) const {
        std::map<std::string, uintmax_t> found;
        // Keyed by file name, so two listings compare equal regardless of the order they were read
        // in; the sizes show that no kept file was rewritten.
        for (const auto& entry : fs::directory_iterator(DownloadFolder(site)))
            found[entry.path().filename().string()] = entry.file_size();
        return found;
    }

    // The archive names of the site's recorded copies, newest first.
    std::vector<std::string> recorded(int32_t siteID) const {
        // Opens the test's database file directly, bypassing the CLI, so the records are read as
        // stored.
        TSQLiteDatabase db(database);
        std::vector<std::string> names;
        // The order is LocalCopiesOfSite's own, newest first: the later downloads come before the
        // earlier backup.
        for (const TLocalCopy& copy : LocalCopiesOfSite(db, siteID))
            names.push_back(copy.ArchiveName);
        return names;
    }

    static std::vector<std::string> archivesIn(const nlohmann::json& copies) {
        std::vector<std::string> names;
        for (const nlohmann::json& copy : copies)
            names.push_back(copy["archive"]);
        return names;
    }

    void download(const std::vector<std::string>& args) {
        const CliResult result = Cli(args);
        // An ASSERT failure here ends only this helper; the calling test goes on.
        ASSERT_EQ(result.ExitCode, 0) << result.Err;
    }
};

TEST_F(CliPrune, ShowsTheRuleDryAndThenAppliesItToTheCopiesItRecorded) {
    StartPeers();
    AddSite("alpha");
    // Three copies: the backup's parts (kParts), then backups 1 and 3 downloaded by number.
    download({"backup", "alpha"});
    download({"download", "alpha", "1"});
    download({"download", "alpha", "3"});
    // A file the program never recorded; prune must leave it alone.
    std::ofstream(DownloadFolder("alpha") / "notes.txt") << "mine\n";
    const auto before = files("alpha");
    const std::vector<std::string> all = {kOlder + "3.k01", kOlder + "1.k01", kParts[0]};
    ASSERT_EQ(recorded(1), all);

    // Without a rule every copy stays.
    const CliResult none = Cli({"prune", "alpha"});
    EXPECT_EQ(none.ExitCode, 0) << none.Err;
    EXPECT_NE(none.Out.find("alpha: no retention rule, every copy is kept\n"), std::string::npos)
        << none.Out;

    // Spaces around "=" are accepted and stored normalized as "last=1".
    ASSERT_EQ(Cli({"set", "alpha", "Retention=last = 1"}).ExitCode, 0);
    EXPECT_EQ(Show("alpha")["Retention"], "last=1");

    const CliResult dry = Cli({"prune", "--dry-run", "alpha"});
    EXPECT_EQ(dry.ExitCode, 0) << dry.Err;
    EXPECT_EQ(dry.Err, "");
    const std::vector<std::string> lines = Split(dry.Out, '\n');
    // Split leaves a final empty string after the trailing newline, which makes six lines.
    ASSERT_EQ(lines.size(), 6u) << dry.Out; // header, three copies, summary, ""
    EXPECT_TRUE(lines[0].starts_with("SITE ")) << lines[0];
    // Only the newest copy, backup 3, is kept under last=1; the two older ones are marked.
    EXPECT_NE(lines[1].find(kOlder + "3.k01"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with(" kept")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" would remove")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with(" would remove")) << lines[3];
    EXPECT_EQ(lines[4], "alpha: 1 kept, 2 would be removed by the rule \"last=1\"");
    const nlohmann::json dryJson =
        nlohmann::json::parse(Cli({"--json", "prune", "--all", "--dry-run"}).Out);
    EXPECT_EQ(dryJson[0]["dryRun"], true);
    EXPECT_EQ(archivesIn(dryJson[0]["removed"]),
              (std::vector<std::string>{kOlder + "1.k01", kParts[0]}));
    // A dry run touches neither the files nor the records.
    EXPECT_EQ(files("alpha"), before);
    EXPECT_EQ(recorded(1), all);

    const CliResult applied = Cli({"--json", "prune", "alpha"});
    EXPECT_EQ(applied.ExitCode, 0) << applied.Err;
    const nlohmann::json result = nlohmann::json::parse(applied.Out);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["name"], "alpha");
    EXPECT_EQ(result[0]["rule"], "last=1");
    EXPECT_EQ(result[0]["error"], nullptr);
    EXPECT_EQ(result[0]["problems"], nlohmann::json::array());
    EXPECT_EQ(archivesIn(result[0]["kept"]), std::vector<std::string>{kOlder + "3.k01"});
    EXPECT_EQ(archivesIn(result[0]["removed"]),
              (std::vector<std::string>{kOlder + "1.k01", kParts[0]}));
    // The first removed copy, backup 1, had three parts whose sizes add up to the bytes reported.
    EXPECT_EQ(result[0]["removed"][0]["parts"], 3);
    EXPECT_EQ(result[0]["removed"][0]["bytes"], PartSize(0) + PartSize(1) + PartSize(2));

    // "mine\n" is 5 bytes. What survives is the unrecorded notes.txt, backup 3's three parts and
    // its .k01.sha256 file; every file of the removed copies is gone.
    std::map<std::string, uintmax_t> left = {{"notes.txt", 5}};
    for (const char* suffix : {".k01", ".k02", ".kta"})
        left[kOlder + "3" + suffix] = before.at(kOlder + "3" + suffix);
    left[kOlder + "3.k01.sha256"] = before.at(kOlder + "3.k01.sha256");
    EXPECT_EQ(files("alpha"), left);
    EXPECT_EQ(recorded(1), std::vector<std::string>{kOlder + "3.k01"});

    // A second run finds nothing more to remove and still reports the kept copy.
    const CliResult again = Cli({"prune", "alpha"});
    EXPECT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_NE(again.Out.find("alpha: 1 kept, 0 removed by the rule \"last=1\"\n"),
              std::string::npos)
        << again.Out;
}

// The rule goes over the copies after each download; the same backup downloaded again into the
// same folder leaves its files to the newer copy.
TEST_F(CliPrune, EachVerifiedDownloadAppliesTheRule) {
    StartPeers();
    AddSite("alpha");
    // The rule is stored before any download, so each download applies it.
    ASSERT_EQ(Cli({"set", "alpha", "Retention=last=1"}).ExitCode, 0);
    download({"download", "alpha", "1"});
    const auto first = files("alpha");
    download({"download", "alpha", "1"});
    // Downloading backup 1 again leaves the same files and one record: the newer copy takes over
    // the files instead of having them deleted as the older copy's.
    EXPECT_EQ(files("alpha"), first);
    EXPECT_EQ(recorded(1), std::vector<std::string>{kOlder + "1.k01"});

    // Under last=1, getting backup 3 removes backup 1's copy and says so in the log.
    const CliResult next = Cli({"download", "alpha", "3"});
    ASSERT_EQ(next.ExitCode, 0) << next.Err;
    EXPECT_NE(next.Out.find("Removed the local copy " + kOlder + "1.k01 of "), std::string::npos)
        << next.Out;
    EXPECT_EQ(recorded(1), std::vector<std::string>{kOlder + "3.k01"});
    for (const auto& [name, size] : files("alpha"))
        EXPECT_TRUE(name.starts_with(kOlder + "3.")) << name;

    // A stored rule that does not read: the download succeeds, nothing goes, the log says why.
    {
        // Writing straight to the database stores a value that set would refuse; the braces close
        // the connection before the CLI opens the file.
        TSQLiteDatabase db(database);
        WriteSiteSetting(db, 1, "Retention", "weekly=-2");
    }
    // The download still succeeds; the rule is skipped, so both copies stay recorded.
    const CliResult bad = Cli({"download", "alpha", "1"});
    EXPECT_EQ(bad.ExitCode, 0) << bad.Err;
    EXPECT_NE(bad.Out.find("The retention rule was not applied, no copy was removed: Retention: "
                           "\"weekly=-2\""),
              std::string::npos)
        << bad.Out;
    EXPECT_EQ(recorded(1), (std::vector<std::string>{kOlder + "1.k01", kOlder + "3.k01"}));

    const CliResult prune = Cli({"prune", "alpha"});
    // prune itself treats the unreadable rule as a failure (exit 1), names the allowed range and
    // removes nothing.
    EXPECT_EQ(prune.ExitCode, 1);
    EXPECT_EQ(prune.Err, "tolvane-cli: alpha: Retention: \"weekly=-2\" needs a whole number from "
                         "0 to 10000; nothing was removed\n");
    EXPECT_EQ(recorded(1).size(), 2u);
}

TEST_F(CliPrune, SetTakesTheSitesOwnSettingsAndRefusesBadOnesStoringNothing) {
    StartPeers();
    AddSite("alpha");
    const std::string secret = "c0ffee-5ecret-path";
    // The key is matched without regard to case, the comma in the rule and the space before the
    // URL are accepted, and the values are normalized when stored.
    const CliResult set = Cli({"set", "alpha", "retention=daily=7, weekly=4", "StaleAfterDays=30",
                               "HealthCheckURL= https://user@hc.example.com:8443/" + secret});
    ASSERT_EQ(set.ExitCode, 0) << set.Err;
    const nlohmann::json shown = Show("alpha");
    EXPECT_EQ(shown["Retention"], "daily=7 weekly=4");
    EXPECT_EQ(shown["StaleAfterDays"], "30");
    // The user part is dropped and the path masked, so the secret never reaches the output.
    EXPECT_EQ(shown["HealthCheckURL"], "https://hc.example.com:8443/****");
    const CliResult text = Cli({"show", "alpha"});
    EXPECT_NE(text.Out.find("\nRetention:            daily=7 weekly=4\nStaleAfterDays:       30\n"
                            "HealthCheckURL:       https://hc.example.com:8443/****\n"),
              std::string::npos)
        << text.Out;
    EXPECT_EQ(text.Out.find(secret), std::string::npos);

    // A byte snapshot of the database, to prove that no refused set changed it.
    const std::string before = ReadFileText(database);
    struct Case {
        std::vector<std::string> assignments;
        // Throttling=2 is valid but sits beside a bad Retention: the whole set is refused, so it
        // is not stored either.
        std::string error; // stderr after "tolvane-cli: "
    } cases[] = {
        {{"Retention=daily=-1"},
         "invalid value for Retention: \"daily=-1\" needs a whole number from 0 to 10000"},
        {{"Throttling=2", "Retention=hourly=3"},
         "invalid value for Retention: \"hourly=3\" has an unknown key (keys: last, daily, "
         "weekly, monthly, yearly)"},
        {{"Retention=weekly=10001"}, "invalid value for Retention: \"weekly=10001\""},
        {{"StaleAfterDays=0"}, "invalid value for StaleAfterDays: \"0\""},
        {{"StaleAfterDays=3651"}, "invalid value for StaleAfterDays: \"3651\""},
        {{"StaleAfterDays=1.5"}, "invalid value for StaleAfterDays: \"1.5\""},
        // The address holds the secret: it is never quoted back.
        {{"HealthCheckURL=ftp://hc.example.com/" + secret},
         "invalid value for HealthCheckURL: the value is no http:// or https:// address"},
        {{"HealthCheckURL=https:///" + secret},
         "invalid value for HealthCheckURL: the value names no host"},
        {{"HealthCheckURL=https://hc.example.com:99999/" + secret},
         "invalid value for HealthCheckURL"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"set", "alpha"};
        args.insert(args.end(), c.assignments.begin(), c.assignments.end());
        const CliResult refused = Cli(args);
        // Each bad value is a usage error (exit 2).
        EXPECT_EQ(refused.ExitCode, 2) << c.assignments.back();
        EXPECT_TRUE(refused.Err.starts_with("tolvane-cli: " + c.error)) << refused.Err;
        // The secret must not appear even in the error about the address that holds it.
        EXPECT_EQ(refused.Err.find(secret), std::string::npos) << refused.Err;
    }
    // Compared byte for byte against the copy taken before the refused sets.
    EXPECT_TRUE(ReadFileText(database) == before) << "the database changed";

    // An empty value removes the setting: the default applies again.
    ASSERT_EQ(Cli({"set", "alpha", "Retention=", "StaleAfterDays=", "HealthCheckURL="}).ExitCode,
              0);
    const nlohmann::json cleared = Show("alpha");
    for (const char* key : {"Retention", "StaleAfterDays", "HealthCheckURL"})
        EXPECT_FALSE(cleared.contains(key)) << key;
}

} // namespace
} // namespace tlv::test
