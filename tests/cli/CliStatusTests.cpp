// status and history as a user and a monitoring system run them: exit statuses over planted
// records, the metrics file read by the Prometheus client's own parser (and never caught half
// written), files that cannot be written; and a real backup whose health checks are all sent
// before tolvane-cli exits.

#include "cli/CliFixture.h"
#include "common/HealthCheckPeer.h"
#include "core/UnixTime.h"
#include "storage/SQLite.h"
#include "storage/SiteRecords.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Seconds in a day. Record times below are Unix seconds offset from now.
constexpr int64_t kDay = 86400;
// The planted error texts contain this password, so the tests can check that status and history
// mask it.
const std::string kSitePassword = "pw-2b91x";

// This fixture adds sites without a peer and writes their copy and run records straight into the
// database. Each helper opens its own connection, which is closed before the next CLI run.
class CliStatus : public CliTest {
protected:
    // A site that needs no peer: it is never run, only given records.
    std::string AddPlainSite(const std::string& name, bool downloads) {
        // --no-probe stores the site without contacting the URL, and these sites are never run.
        std::vector<std::string> args = {
            "add",    "--name", name,         "--url",       "http://127.0.0.1/index.php",
            "--user", "admin",  "--password", kSitePassword, "--no-probe"};
        // Only sites with downloads get an FTP host and a download folder. A site without them is
        // never stale, as the "never" site below relies on.
        if (downloads)
            args.insert(args.end(), {"--ftp-host", "127.0.0.1", "--download-dir",
                                     sandbox.Path("downloads/" + name).string()});
        const CliResult result = Cli(args);
        EXPECT_EQ(result.ExitCode, 0) << result.Err;
        // add prints the new id on its first stdout line. It is returned as text because labels
        // and arguments take it that way.
        return result.Out.substr(0, result.Out.find('\n'));
    }

    // std::stoi throws if add printed no number, for example after a failed add.
    static int32_t ID(const std::string& id) { return std::stoi(id); }

    void PlantCopy(const std::string& id, int64_t completedAt, int64_t size = 4096) {
        TSQLiteDatabase db(database);
        TLocalCopy copy;
        copy.SiteID = ID(id);
        copy.ArchiveName = "site.k01";
        copy.Folder = sandbox.Path("downloads").generic_string();
        copy.CompletedAt = completedAt;
        copy.Parts = {{"site.k01", size, std::string(64, 'a'), "SHA-256"}};
        RecordLocalCopy(db, copy);
    }

    void PlantRun(const std::string& id, TRunKind kind, int64_t endedAt, TRunOutcome outcome,
                  int64_t bytes = 0, const std::string& error = {}) {
        TSQLiteDatabase db(database);
        // The start is set 95 seconds before the end, so every planted run lasts 95 seconds. That
        // is why durations appear as 95 and as "1m 35s".
        RecordRun(db, {0, ID(id), kind, endedAt - 95, endedAt, outcome, bytes, error});
    }

    void SetSiteSetting(const std::string& id, const std::string& key, const std::string& value) {
        TSQLiteDatabase db(database);
        WriteSiteSetting(db, ID(id), key, value);
    }

    // The old row is deleted and a new one inserted, so this works whether or not the key exists.
    // It bypasses the CLI's own checks, which lets a test plant a value that options would refuse.
    void SetOption(const std::string& key, const std::string& value) {
        TSQLiteDatabase db(database);
        db.ExecSQL("DELETE FROM [Options] WHERE [Key] = ?", {SQLText(key)});
        db.ExecSQL("INSERT INTO [Options] ([Key], [Value]) VALUES (?, ?)",
                   {SQLText(key), SQLText(value)});
    }

    // The metrics file as the Prometheus client's parser reads it.
    json ParseMetrics(const fs::path& file) {
        // The counter gives each call its own output file, so a parse that writes nothing cannot
        // be mistaken for an earlier one.
        const fs::path out = sandbox.Path("parsed-" + std::to_string(++m_parses) + ".json");
        PeerProcess parser({SystemPython(), std::string(TOLVANE_PEERS_DIR) + "/metrics_check.py",
                            "dump", file.string(), out.string()},
                           sandbox.Path("parser.log").string());
        // The parser script runs in "dump" mode and is given 30 seconds to exit.
        EXPECT_TRUE(WaitFor([&] { return !parser.Running(); }, 30s));
        EXPECT_TRUE(fs::exists(out)) << ReadFileText(sandbox.Path("parser.log"));
        // A missing output yields an empty object, so lookups fail as expectations instead of
        // parse exceptions.
        return fs::exists(out) ? json::parse(ReadFileText(out)) : json::object();
    }

    // The value of the family's sample for the site; null when it has none.
    static json Sample(const json& families, const std::string& family, const std::string& id) {
        // Each sample is an array of name, labels and value. The labels' site_id is compared with
        // the id as text, since label values are strings. families.at throws when the family is
        // missing.
        for (const json& sample : families.at(family).at("samples"))
            if (sample.at(1).at("site_id") == id)
                return sample.at(2);
        return nullptr;
    }

    // Five sites in the states status tells apart.
    void PlantFiveSites() {
        // now is taken once, so all five sites' ages are measured from the same moment.
        const int64_t now = UnixNow();
        // fresh has a one-day-old copy, inside the default threshold of 7 days.
        fresh = AddPlainSite("fresh", true);
        PlantCopy(fresh, now - kDay);
        PlantRun(fresh, TRunKind::Download, now - kDay, TRunOutcome::Success, 4096);

        // stale has a 10-day-old copy, past the 7 days.
        stale = AddPlainSite("stale", true);
        PlantCopy(stale, now - 10 * kDay);
        PlantRun(stale, TRunKind::Backup, now - 10 * kDay, TRunOutcome::Success);

        patient = AddPlainSite("patient", true); // the same age, a threshold of its own
        PlantCopy(patient, now - 10 * kDay);
        PlantRun(patient, TRunKind::Download, now - 10 * kDay, TRunOutcome::Success, 4096);
        // patient's own setting of 30 days overrides the option, so 10 days still counts as fresh.
        SetSiteSetting(patient, "StaleAfterDays", "30");

        failed = AddPlainSite("failed", true); // a fresh copy, but the last run failed
        PlantCopy(failed, now - 2 * kDay);
        PlantRun(failed, TRunKind::Download, now - 2 * kDay, TRunOutcome::Success, 4096);
        // The newest run failed an hour ago, after a good download two days ago. The last run
        // decides, and its error text contains the password.
        PlantRun(failed, TRunKind::Backup, now - 3600, TRunOutcome::Failure, 0,
                 "login refused for admin/" + kSitePassword);

        never = AddPlainSite("never", false); // no download, so never stale; but never ran
    }

    std::string fresh, stale, patient, failed, never;

private:
    int m_parses = 0;
};

TEST_F(CliStatus, ExitStatusSaysWhetherEverySiteIsFreshAndItsLastRunSucceeded) {
    PlantFiveSites();
    struct Case {
        std::vector<std::string> sites;
        int exit;
    };
    // Exit 0 requires every named site to be ok. No names means all sites, which includes failing
    // ones, so the result is 1. An unknown site is a usage error (2).
    const Case cases[] = {
        {{"fresh"}, 0}, {{"fresh", "patient"}, 0}, {{"stale"}, 1}, {{"failed"}, 1},
        {{"never"}, 1}, {{"fresh", "stale"}, 1},   {{}, 1},        {{"nosuchsite"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"status"};
        args.insert(args.end(), c.sites.begin(), c.sites.end());
        // Failures are labelled with the full argument list.
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliResult result = Cli(args);
        EXPECT_EQ(result.ExitCode, c.exit) << result.Out << result.Err;
    }

    const CliResult all = Cli({"status"});
    ExpectNoSecrets(all);
    EXPECT_EQ(all.Out.find(kSitePassword), std::string::npos);
    auto rowOf = [&](const std::string& name) {
        // rowOf returns the first table line containing the name with a space on each side, or ""
        // when there is none. The last line may lack a newline, which the step handles.
        for (size_t start = 0; start < all.Out.size();) {
            const size_t end = all.Out.find('\n', start);
            const std::string line = all.Out.substr(start, end - start);
            if (line.find(" " + name + " ") != std::string::npos)
                return line;
            start = end == std::string::npos ? all.Out.size() : end + 1;
        }
        return std::string();
    };
    EXPECT_NE(rowOf("fresh").find("fresh"), std::string::npos);
    // The stale row shows " stale " as its state.
    EXPECT_NE(rowOf("stale").find(" stale "), std::string::npos) << rowOf("stale");
    // The patient row shows its own threshold.
    EXPECT_NE(rowOf("patient").find("30 days"), std::string::npos) << rowOf("patient");
    // The error is shown with the password masked.
    EXPECT_NE(rowOf("failed").find("failure: login refused for admin/****"), std::string::npos)
        << rowOf("failed");
}

TEST_F(CliStatus, JsonTellsTheSameForScripts) {
    PlantFiveSites();
    const CliResult result = Cli({"--json", "status"});
    // JSON mode keeps the same exit status as the table.
    ASSERT_EQ(result.ExitCode, 1) << result.Err;
    const json document = json::parse(result.Out);
    EXPECT_FALSE(document.at("ok"));
    std::map<std::string, json> byName;
    for (const json& site : document.at("sites"))
        byName[site.at("name")] = site;
    ASSERT_EQ(byName.size(), 5u);

    const json& f = byName.at("fresh");
    EXPECT_TRUE(f.at("ok"));
    EXPECT_FALSE(f.at("stale"));
    EXPECT_EQ(f.at("staleAfterDays"), 7);
    // The age allows 60 seconds of slack, because now was taken before the CLI ran.
    EXPECT_NEAR(f.at("lastCopy").at("ageSeconds").get<double>(), kDay, 60);
    EXPECT_EQ(f.at("lastCopy").at("bytes"), 4096);
    EXPECT_EQ(f.at("lastRun").at("kind"), "download");
    // The 95 seconds come from PlantRun's fixed start offset.
    EXPECT_EQ(f.at("lastRun").at("durationSeconds"), 95);

    EXPECT_TRUE(byName.at("stale").at("stale"));
    EXPECT_FALSE(byName.at("patient").at("stale"));
    EXPECT_EQ(byName.at("patient").at("staleAfterDays"), 30);
    const json& failedRun = byName.at("failed").at("lastRun");
    EXPECT_EQ(failedRun.at("outcome"), "failure");
    EXPECT_EQ(failedRun.at("error"), "login refused for admin/****");
    // A site with no records gets null lastCopy and lastRun, not invented times.
    EXPECT_TRUE(byName.at("never").at("lastCopy").is_null());
    EXPECT_TRUE(byName.at("never").at("lastRun").is_null());
    EXPECT_FALSE(byName.at("never").at("stale"));
}

TEST_F(CliStatus, HistoryListsTheRunsNewestFirst) {
    const std::string id = AddPlainSite("site", true);
    const int64_t now = UnixNow();
    // Runs are planted oldest first, so the listing has to reorder them.
    PlantRun(id, TRunKind::Backup, now - 3 * kDay, TRunOutcome::Success);
    PlantRun(id, TRunKind::Download, now - 3 * kDay + 400, TRunOutcome::Success, 3 * 1024 * 1024);
    PlantRun(id, TRunKind::Backup, now - 600, TRunOutcome::Failure, 0,
             "server said: wrong password " + kSitePassword);

    const CliResult text = Cli({"history", "site"});
    ASSERT_EQ(text.ExitCode, 0) << text.Err;
    // The failure from 600 seconds ago is the newest run and must print before the download from
    // three days ago.
    const size_t failure = text.Out.find("failure: server said: wrong password ****");
    const size_t download = text.Out.find("download");
    ASSERT_NE(failure, std::string::npos) << text.Out;
    ASSERT_NE(download, std::string::npos) << text.Out;
    EXPECT_LT(failure, download);
    // 3 * 1024 * 1024 bytes prints as "3.0 MB", so MB counts in units of 1024 * 1024.
    EXPECT_NE(text.Out.find("3.0 MB"), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("1m 35s"), std::string::npos) << text.Out;

    // history accepts the id as well as the name.
    const CliResult js = Cli({"--json", "history", id});
    ASSERT_EQ(js.ExitCode, 0) << js.Err;
    const json document = json::parse(js.Out);
    EXPECT_EQ(document.at("name"), "site");
    const json& runs = document.at("runs");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].at("outcome"), "failure");
    EXPECT_EQ(runs[0].at("error"), "server said: wrong password ****");
    EXPECT_EQ(runs[1].at("kind"), "download");
    EXPECT_EQ(runs[1].at("bytes"), 3 * 1024 * 1024);
    // A successful run's error is null, not an empty string.
    EXPECT_TRUE(runs[2].at("error").is_null());
    // endedAt is an ISO-8601 UTC timestamp, formatted from the planted end time.
    EXPECT_EQ(runs[2].at("endedAt"), FormatUtcIso8601(now - 3 * kDay));

    // An unknown site and a missing site argument both exit with 2.
    EXPECT_EQ(Cli({"history", "nosuchsite"}).ExitCode, 2);
    EXPECT_EQ(Cli({"history"}).ExitCode, 2);
}

TEST_F(CliStatus, MetricsFileReadsAsPrometheusText) {
    PlantFiveSites();
    // Quotes and a backslash in the name test the escaping of label values.
    const std::string odd = AddPlainSite("say \"hi\" \\ now", false);
    const fs::path file = sandbox.Path("textfile/tolvane.prom");
    fs::create_directories(file.parent_path());
    // Exit 1 because some sites fail. The table is still printed alongside the file.
    const CliResult result = Cli({"status", "--prometheus", file.string()});
    ASSERT_EQ(result.ExitCode, 1) << result.Err;
    EXPECT_NE(result.Out.find("LAST VERIFIED COPY"), std::string::npos); // the table as well

    const json families = ParseMetrics(file);
    // The script reports a failed parse under an "error" key.
    ASSERT_FALSE(families.contains("error")) << families.dump();
    // Every family must be a gauge named with the tolvane_ prefix and carry help text.
    for (const auto& [name, family] : families.items()) {
        EXPECT_EQ(name.rfind("tolvane_", 0), 0u) << name;
        EXPECT_EQ(family.at("type"), "gauge") << name;
        EXPECT_FALSE(family.at("help").get<std::string>().empty()) << name;
    }
    TSQLiteDatabase db(database);
    const auto freshCopy = LastLocalCopy(db, ID(fresh));
    ASSERT_TRUE(freshCopy);
    // The timestamp equals the copy's recorded CompletedAt, read back through the storage layer.
    EXPECT_EQ(Sample(families, "tolvane_last_verified_copy_timestamp_seconds", fresh),
              freshCopy->CompletedAt);
    EXPECT_EQ(Sample(families, "tolvane_last_verified_copy_bytes", fresh), 4096);
    EXPECT_EQ(Sample(families, "tolvane_site_stale", fresh), 0);
    EXPECT_EQ(Sample(families, "tolvane_site_stale", stale), 1);
    EXPECT_EQ(Sample(families, "tolvane_site_stale", patient), 0);
    // The site's own 30 days are exported in seconds: 30 * 86400 = 2592000.
    EXPECT_EQ(Sample(families, "tolvane_stale_after_seconds", patient), 30 * kDay);
    EXPECT_EQ(Sample(families, "tolvane_last_run_success", fresh), 1);
    EXPECT_EQ(Sample(families, "tolvane_last_run_success", failed), 0);
    EXPECT_EQ(Sample(families, "tolvane_last_run_bytes", fresh), 4096);
    EXPECT_EQ(Sample(families, "tolvane_last_run_duration_seconds", fresh), 95);
    // RunsOfSite with a limit of 1 gives the newest run, which is the planted failure.
    EXPECT_EQ(Sample(families, "tolvane_last_run_timestamp_seconds", failed),
              RunsOfSite(db, ID(failed), 1).front().EndedAt);
    // A site without a copy or a run has no made-up times, only its freshness.
    EXPECT_TRUE(Sample(families, "tolvane_last_verified_copy_timestamp_seconds", never).is_null());
    EXPECT_TRUE(Sample(families, "tolvane_last_run_success", never).is_null());
    EXPECT_EQ(Sample(families, "tolvane_site_stale", never), 0);
    // Quotes and backslashes in a name come back as they were.
    for (const json& sample : families.at("tolvane_site_stale").at("samples"))
        if (sample.at(1).at("site_id") == odd) {
            EXPECT_EQ(sample.at(1).at("site"), "say \"hi\" \\ now");
        }
    // The folder holds exactly the metrics file, so the temporary file used for writing was
    // renamed away.
    EXPECT_EQ(fs::directory_iterator(file.parent_path()) != fs::directory_iterator(), true);
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename(), "tolvane.prom"); // no temporary file left behind
}

TEST_F(CliStatus, MetricsFileIsNeverSeenHalfWritten) {
    PlantFiveSites();
    const fs::path file = sandbox.Path("textfile/tolvane.prom");
    fs::create_directories(file.parent_path());
    ASSERT_EQ(Cli({"status", "--prometheus", file.string()}).ExitCode, 1);
    const json first = ParseMetrics(file);
    // The family and sample counts from one clean parse tell the watcher what a whole file looks
    // like.
    int samples = 0;
    for (const auto& [name, family] : first.items())
        samples += static_cast<int>(family.at("samples").size());

    const fs::path stop = sandbox.Path("stop");
    const fs::path report = sandbox.Path("report.json");
    // The watcher script reads the file again and again, comparing each read with the given
    // counts, until the stop file appears. It then writes a report.
    PeerProcess reader({SystemPython(), std::string(TOLVANE_PEERS_DIR) + "/metrics_check.py",
                        "watch", file.string(), stop.string(), report.string(),
                        std::to_string(first.size()), std::to_string(samples)},
                       sandbox.Path("reader.log").string());
    // Twenty-five rewrites are made while the watcher keeps reading.
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(Cli({"status", "--prometheus", file.string()}).ExitCode, 1);
    sandbox.WriteFile("stop", "");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(report); }, 30s))
        << ReadFileText(sandbox.Path("reader.log"));
    const json outcome = json::parse(ReadFileText(report));
    // More than 25 reads were made while the rewrites ran. A null problem means every read parsed
    // as a complete file.
    EXPECT_GT(outcome.at("reads"), 25);
    EXPECT_TRUE(outcome.at("problem").is_null()) << outcome.at("problem");
}

TEST_F(CliStatus, UnwritableMetricsFileIsASetupErrorNamingTheFile) {
    PlantFiveSites();
    sandbox.WriteFile("plain-file", "x");
    fs::create_directories(sandbox.Path("a-folder/inside"));
    struct Case {
        fs::path file;
        const char* reason;
    };
    // The reasons are the operating system's error texts. For a folder given as the file, the
    // final rename over it fails.
    const Case cases[] = {
        {sandbox.Path("plain-file/tolvane.prom"), "Not a directory"},
        {sandbox.Path("missing-folder/tolvane.prom"), "No such file or directory"},
        {sandbox.Path("a-folder"), "Is a directory"}, // renaming over it fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const CliResult result = Cli({"status", "--prometheus", c.file.string()});
        // An unwritable file is a setup error (3), yet the table is still printed first.
        EXPECT_EQ(result.ExitCode, 3);
        EXPECT_NE(result.Err.find("cannot write the metrics file " + c.file.string()),
                  std::string::npos)
            << result.Err;
        EXPECT_NE(result.Err.find(c.reason), std::string::npos) << result.Err;
        EXPECT_NE(result.Out.find("LAST VERIFIED COPY"), std::string::npos);
    }
    // Nothing was taken away and nothing left behind.
    EXPECT_TRUE(fs::exists(sandbox.Path("a-folder/inside")));
    EXPECT_EQ(ReadFileText(sandbox.Path("plain-file")), "x");
    for (const auto& entry : fs::directory_iterator(sandbox.Root()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
}

TEST_F(CliStatus, ThresholdThatDoesNotReadIsASetupErrorNamingTheSetting) {
    PlantFiveSites();
    // This is written straight to the database, because options would refuse 0.
    SetOption("StaleAfterDays", "0");
    const fs::path file = sandbox.Path("tolvane.prom");
    const CliResult result = Cli({"status", "fresh", "patient", "--prometheus", file.string()});
    EXPECT_EQ(result.ExitCode, 3);
    // The error names the site and the option's value that does not read.
    EXPECT_NE(result.Err.find("fresh: The option StaleAfterDays is \"0\""), std::string::npos)
        << result.Err;
    // The site with a good threshold of its own is shown as ever; the metrics still go out,
    // the site whose threshold does not read counted as stale.
    EXPECT_EQ(result.Err.find("patient"), std::string::npos) << result.Err;
    const json families = ParseMetrics(file);
    // The site whose threshold does not read is exported as stale (1), and the file is still
    // written.
    EXPECT_EQ(Sample(families, "tolvane_site_stale", fresh), 1);
    EXPECT_EQ(Sample(families, "tolvane_site_stale", patient), 0);

    // 9999 days is past the 3650 limit, so the site's own setting is refused.
    SetSiteSetting(patient, "StaleAfterDays", "9999");
    const CliResult own = Cli({"status", "patient"});
    EXPECT_EQ(own.ExitCode, 3);
    // The error names the site setting and the site's id.
    EXPECT_NE(own.Err.find("The site setting StaleAfterDays of site " + patient + " is \"9999\""),
              std::string::npos)
        << own.Err;
}

TEST_F(CliStatus, BackupSendsItsHealthChecksBeforeExitingAndStatusSeesTheRun) {
    StartPeers();
    HealthCheckPeer service(sandbox.Path("health"));
    AddSite("alpha");
    // The health-check address is set in the database and points at the local recording peer.
    SetOption("HealthCheckURL", service.URL("/job-51c0"));

    // This runs a real backup against the peers.
    const CliResult backup = Cli({"backup", "alpha"});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Out << backup.Err;
    // Already there when the program has ended: it waited for them.
    EXPECT_EQ(service.Paths(), (std::vector<std::string>{"/job-51c0/start", "/job-51c0"}));
    // The path may hold a secret, so it never appears in the output. The log line shows the host
    // and port with the path masked.
    EXPECT_EQ(backup.Out.find("job-51c0"), std::string::npos) << backup.Out;
    EXPECT_NE(backup.Out.find("] Health check \"success\" sent to http://127.0.0.1:" +
                              std::to_string(service.Port()) + "/****"),
              std::string::npos)
        << backup.Out;

    const CliResult status = Cli({"status", "alpha"});
    // After the successful backup and download the site is fresh, so status exits with 0.
    EXPECT_EQ(status.ExitCode, 0) << status.Out << status.Err;
    const CliResult history = Cli({"--json", "history", "alpha"});
    const json runs = json::parse(history.Out).at("runs");
    // The backup recorded two runs, newest first: the download that followed, then the backup.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].at("kind"), "download");
    EXPECT_EQ(runs[0].at("outcome"), "success");
    EXPECT_GT(runs[0].at("bytes"), 0);
    EXPECT_EQ(runs[1].at("kind"), "backup");
}

} // namespace
} // namespace tlv::test
