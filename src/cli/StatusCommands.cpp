// status and history: what our own records say about each site's copies and runs.

#include "cli/CliSupport.h"
#include "cli/MetricsFile.h"
#include "cli/RecordCommands.h"
#include "core/Text.h"
#include "core/UnixTime.h"
#include "model/SecretMask.h"
#include "sites/Freshness.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace tlv::cli {

namespace {

using nlohmann::json;

// error_handler_t::replace writes U+FFFD for invalid UTF-8, such as a site name stored in another
// encoding; without it, dump would throw.
void printJson(const json& document) {
    std::fprintf(stdout, "%s\n",
                 document.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

// "2d 4h", "3h 05m", "7m 12s", "40s": a span for people.
std::string formatSpan(int64_t seconds) {
    // A negative span, as from a run whose end precedes its start, prints as "0s".
    seconds = std::max<int64_t>(0, seconds);
    auto two = [](int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); };
    // Days keep their hours unpadded: 93784 s is 1 day with 7384 s left, or 2 h, giving "1d 2h".
    // Smaller units are padded to two digits, so 3900 s reads "1h 05m".
    if (seconds >= 86400)
        return std::to_string(seconds / 86400) + "d " + std::to_string(seconds % 86400 / 3600) +
               "h";
    if (seconds >= 3600)
        return std::to_string(seconds / 3600) + "h " + two(seconds % 3600 / 60) + "m";
    if (seconds >= 60)
        return std::to_string(seconds / 60) + "m " + two(seconds % 60) + "s";
    return std::to_string(seconds) + "s";
}

std::string outcomeText(const TRunRecord& run, const TKeltroSiteDefinition& d) {
    std::string text = RunOutcomeName(run.Outcome);
    // The error text goes through MaskSecrets with the site's definition before it is shown, here
    // and in runJson.
    if (!run.Error.empty())
        text += ": " + MaskSecrets(run.Error, d);
    return text;
}

json runJson(const TRunRecord& run, const TKeltroSiteDefinition& d) {
    // durationSeconds is clamped at 0, and error is null when the run recorded none.
    return {{"kind", RunKindName(run.Kind)},
            {"outcome", RunOutcomeName(run.Outcome)},
            {"startedAt", FormatUtcIso8601(run.StartedAt)},
            {"endedAt", FormatUtcIso8601(run.EndedAt)},
            {"durationSeconds", std::max<int64_t>(0, run.EndedAt - run.StartedAt)},
            {"bytes", run.Bytes},
            {"error", run.Error.empty() ? json(nullptr) : json(MaskSecrets(run.Error, d))}};
}

// One site's line of the status.
struct TSiteStatusRow {
    // Points at the definition passed to statusOf, so the row must not outlive that definition.
    const TKeltroSiteDefinition* Site = nullptr;
    std::optional<TSiteFreshness> Freshness; // none when the threshold does not read
    // Comes from the freshness result, or is read on its own when the threshold fails, so the copy
    // still shows.
    std::optional<TLocalCopy> LastCopy;
    // Seconds since LastCopy completed; stays 0 when there is no copy.
    int64_t AgeSeconds = 0;
    // The EConvertError text from reading the threshold; when it is not empty, ShowStatus reports
    // a setup error.
    std::string ThresholdError;
    std::optional<TRunRecord> LastRun;

    // A site whose threshold does not read counts as stale.
    bool Stale() const { return !Freshness || Freshness->Stale; }
    bool LastRunSucceeded() const { return LastRun && LastRun->Outcome == TRunOutcome::Success; }
    // A site with no recorded run is never Ok, even when it is fresh.
    bool Ok() const { return !Stale() && LastRunSucceeded(); }
};

TSiteStatusRow statusOf(TSQLiteDatabase& db, const TKeltroSiteDefinition& site, int64_t now) {
    TSiteStatusRow row;
    row.Site = &site;
    try {
        // Freshness is assigned only if SiteFreshness returns. On EConvertError it stays empty,
        // and the catch block finds the copy and its age by itself.
        row.Freshness = SiteFreshness(db, site, now);
        row.LastCopy = row.Freshness->LastCopy;
        row.AgeSeconds = row.Freshness->AgeSeconds;
    } catch (const EConvertError& e) {
        row.ThresholdError = e.what();
        row.LastCopy = LastLocalCopy(db, site.SiteID);
        if (row.LastCopy)
            row.AgeSeconds = std::max<int64_t>(0, now - row.LastCopy->CompletedAt);
    }
    // Requests a single run; the first one returned, if any, becomes LastRun.
    const std::vector<TRunRecord> runs = RunsOfSite(db, site.SiteID, 1);
    if (!runs.empty())
        row.LastRun = runs.front();
    return row;
}

void printStatusTable(const std::vector<TSiteStatusRow>& rows) {
    std::vector<std::vector<std::string>> cells;
    for (const TSiteStatusRow& row : rows) {
        const TKeltroSiteDefinition& d = *row.Site;
        // Tells an unreadable threshold apart from a plain stale site, although both count as
        // stale for Ok and for the metrics.
        std::string state = !row.Freshness ? "stale (threshold unreadable)"
                            : row.Stale()  ? "stale"
                                           : "fresh";
        cells.push_back(
            {std::to_string(d.SiteID), d.SiteName,
             row.LastCopy ? FormatLocalTimestamp(row.LastCopy->CompletedAt) : "never",
             row.LastCopy ? formatSpan(row.AgeSeconds) : "-",
             row.Freshness ? std::to_string(row.Freshness->StaleAfterDays) + " days" : "?", state,
             row.LastRun ? std::string(RunKindName(row.LastRun->Kind)) + " " +
                               FormatLocalTimestamp(row.LastRun->EndedAt)
                         : "never",
             row.LastRun ? outcomeText(*row.LastRun, d) : "-"});
    }
    PrintTable(
        stdout,
        {"ID", "NAME", "LAST VERIFIED COPY", "AGE", "STALE AFTER", "STATE", "LAST RUN", "OUTCOME"},
        std::move(cells));
}

// allOk comes from the caller, so the JSON "ok" and the exit code agree.
json statusJson(const std::vector<TSiteStatusRow>& rows, bool allOk) {
    json sites = json::array();
    for (const TSiteStatusRow& row : rows) {
        const TKeltroSiteDefinition& d = *row.Site;
        // lastCopy stays JSON null for a site without a copy.
        json copy = nullptr;
        if (row.LastCopy)
            copy = {{"completedAt", FormatUtcIso8601(row.LastCopy->CompletedAt)},
                    {"ageSeconds", row.AgeSeconds},
                    {"archive", row.LastCopy->ArchiveName},
                    {"folder", row.LastCopy->Folder},
                    {"parts", row.LastCopy->Parts.size()},
                    {"bytes", row.LastCopy->TotalSize()},
                    {"checkedAgainstServer", row.LastCopy->CheckedAgainstServer()}};
        sites.push_back({{"id", d.SiteID},
                         {"name", d.SiteName},
                         {"ok", row.Ok()},
                         {"stale", row.Stale()},
                         {"staleAfterDays",
                          row.Freshness ? json(row.Freshness->StaleAfterDays) : json(nullptr)},
                         {"settingError",
                          row.ThresholdError.empty() ? json(nullptr) : json(row.ThresholdError)},
                         {"lastCopy", copy},
                         {"lastRun", row.LastRun ? runJson(*row.LastRun, d) : json(nullptr)}});
    }
    return {{"ok", allOk}, {"sites", sites}};
}

std::string metricsText(const std::vector<TSiteStatusRow>& rows) {
    // Every sample carries both the site name and the id as labels, so two sites that share a name
    // stay apart.
    auto labels = [](const TSiteStatusRow& row) -> TMetricsText::TLabels {
        return {{"site", row.Site->SiteName}, {"site_id", std::to_string(row.Site->SiteID)}};
    };
    // One family after the other, each over the sites that have a value for it: a site that
    // never had a copy has no copy time rather than a made-up 0.
    struct TFamily {
        const char* Name;
        const char* Help;
        // A plain function pointer: the captureless lambdas below convert to it. An empty optional
        // leaves that site out of the family.
        std::optional<int64_t> (*Value)(const TSiteStatusRow&);
    };
    // Static because nothing in the table depends on the call; the families are written in this
    // order.
    static const TFamily families[] = {
        {"tolvane_last_verified_copy_timestamp_seconds",
         "When the newest verified local copy of the site was completed, seconds since 1970.",
         [](const TSiteStatusRow& r) -> std::optional<int64_t> {
             if (!r.LastCopy)
                 return std::nullopt;
             return r.LastCopy->CompletedAt;
         }},
        {"tolvane_last_verified_copy_bytes", "Size of the newest verified local copy of the site.",
         [](const TSiteStatusRow& r) -> std::optional<int64_t> {
             if (!r.LastCopy)
                 return std::nullopt;
             return r.LastCopy->TotalSize();
         }},
        {"tolvane_site_stale",
         "1 when the site's newest verified copy is older than its threshold (or it has none "
         "although it downloads its backups, or its threshold does not read), else 0.",
         [](const TSiteStatusRow& r) -> std::optional<int64_t> { return r.Stale() ? 1 : 0; }},
        {"tolvane_stale_after_seconds", "The site's staleness threshold.",
         [](const TSiteStatusRow& r) -> std::optional<int64_t> {
             if (!r.Freshness)
                 return std::nullopt;
             // Widened to 64 bits before the multiplication, so a large day count cannot overflow
             // int.
             return int64_t{r.Freshness->StaleAfterDays} * 86400;
         }},
        {"tolvane_last_run_success", "1 when the site's last backup or download run succeeded.",
         [](const TSiteStatusRow& r) -> std::optional<int64_t> {
             if (!r.LastRun)
                 return std::nullopt;
             return r.LastRunSucceeded() ? 1 : 0;
         }},
        {"tolvane_last_run_timestamp_seconds",
         "When the site's last backup or download run ended, seconds since 1970.",
         [](const TSiteStatusRow& r) -> std::optional<int64_t> {
             if (!r.LastRun)
                 return std::nullopt;
             return r.LastRun->EndedAt;
         }},
        {"tolvane_last_run_bytes", "Bytes downloaded by the site's last run (0 for a backup).",
         [](const TSiteStatusRow& r) -> std::optional<int64_t> {
             if (!r.LastRun)
                 return std::nullopt;
             return r.LastRun->Bytes;
         }},
        {"tolvane_last_run_duration_seconds", "How long the site's last run took.",
         [](const TSiteStatusRow& r) -> std::optional<int64_t> {
             if (!r.LastRun)
                 return std::nullopt;
             return std::max<int64_t>(0, r.LastRun->EndedAt - r.LastRun->StartedAt);
         }},
    };
    TMetricsText text;
    for (const TFamily& family : families) {
        // Gauge starts each family before its samples, even when no site has a value for it.
        text.Gauge(family.Name, family.Help);
        for (const TSiteStatusRow& row : rows)
            if (const std::optional<int64_t> value = family.Value(row))
                text.Sample(labels(row), *value);
    }
    return text.Text();
}

std::vector<const TKeltroSiteDefinition*> chosenSites(const std::vector<std::string>& names) {
    std::vector<const TKeltroSiteDefinition*> sites;
    // No names means every site the manager holds.
    if (names.empty()) {
        for (const TKeltroSite& site : TKeltroSiteManager::Instance().Sites())
            sites.push_back(&site.Definition());
        return sites;
    }
    for (const std::string& name : names) {
        const TKeltroSiteDefinition* site = &FindSite(name).Definition();
        // Names that resolve to the same site, compared by definition address, give one row.
        if (std::find(sites.begin(), sites.end(), site) == sites.end())
            sites.push_back(site);
    }
    return sites;
}

} // namespace

int ShowStatus(const TCommandLine& c) {
    // Every named site is looked up before anything is printed or written.
    const std::vector<const TKeltroSiteDefinition*> sites = chosenSites(c.Sites);
    TSQLiteDatabase& db = DatabaseConnection();
    // One timestamp for all rows, so every age is measured from the same instant.
    const int64_t now = UnixNow();
    std::vector<TSiteStatusRow> rows;
    for (const TKeltroSiteDefinition* site : sites)
        rows.push_back(statusOf(db, *site, now));

    bool allOk = true;
    bool setupError = false;
    for (const TSiteStatusRow& row : rows) {
        // allOk takes in every row, including rows whose threshold failed.
        allOk = allOk && row.Ok();
        if (!row.ThresholdError.empty()) {
            // Threshold errors go to PrintError before the table or the JSON, and the output is
            // still printed after them.
            PrintError(row.Site->SiteName + ": " + row.ThresholdError);
            setupError = true;
        }
    }
    if (c.Json)
        printJson(statusJson(rows, allOk));
    else
        printStatusTable(rows);

    if (!c.PrometheusFile.empty()) {
        try {
            // The metrics file is written after the output is printed. A write error is reported
            // and turns the exit code into kExitSetup, while the status already shown stands.
            WriteFileAtomically(c.PrometheusFile, metricsText(rows));
        } catch (const EInOutError& e) {
            PrintError(e.what());
            setupError = true;
        }
    }
    // A setup error outranks site failures: with one unreadable threshold and one stale site, the
    // result is kExitSetup.
    if (setupError)
        return kExitSetup;
    return allOk ? kExitOk : kExitSiteFailed;
}

int ShowHistory(const TCommandLine& c) {
    const TKeltroSiteDefinition& d = FindSite(c.Site).Definition();
    // Every run of the site, in the order RunsOfSite returns them.
    const std::vector<TRunRecord> runs = RunsOfSite(DatabaseConnection(), d.SiteID);
    if (c.Json) {
        json list = json::array();
        for (const TRunRecord& run : runs)
            list.push_back(runJson(run, d));
        printJson({{"id", d.SiteID}, {"name", d.SiteName}, {"runs", list}});
        // History only reports: it returns kExitOk whatever outcomes the runs had.
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const TRunRecord& run : runs)
        rows.push_back(
            {FormatLocalTimestamp(run.StartedAt), RunKindName(run.Kind),
             formatSpan(run.EndedAt - run.StartedAt),
             run.Kind == TRunKind::Download ? FormatBytes(static_cast<double>(run.Bytes)) : "-",
             outcomeText(run, d)});
    PrintTable(stdout, {"STARTED", "KIND", "DURATION", "BYTES", "OUTCOME"}, std::move(rows));
    return kExitOk;
}

} // namespace tlv::cli
