/*
 * Runs the prune command. It resolves the requested sites to id-and-name pairs without repeats,
 * reads each site's retention rule and hands it to PruneLocalCopies, and collects one TSitePrune
 * per site. A site whose rule does not read is recorded with its error, and the other sites still
 * go on. The results are printed once at the end, either as a JSON array or as one table of every
 * copy followed by a summary line per site. The exit status tells whether any site had an error or
 * a problem.
 */
#include "cli/RecordCommands.h"

#include "cli/CliSupport.h"
#include "core/Text.h"
#include "core/UnixTime.h"
#include "sites/KeltroSite.h"
#include "sites/Retention.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/DriverLock.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace tlv::cli {

namespace {

// The sites asked for, each once, in the order given: id and name.
std::vector<std::pair<int32_t, std::string>> selectedSites(const TCommandLine& c) {
    // Duplicates are dropped by SiteID, keeping the first occurrence and the order given: names
    // that resolve to sites 3, 7 and 3 give the list [3, 7].
    std::vector<std::pair<int32_t, std::string>> sites;
    auto add = [&](const TKeltroSite& site) {
        const TKeltroSiteDefinition& d = site.Definition();
        if (std::none_of(sites.begin(), sites.end(),
                         [&](const auto& known) { return known.first == d.SiteID; }))
            sites.emplace_back(d.SiteID, d.SiteName);
    };
    // --all takes every site of the site manager in the manager's order; otherwise each name is
    // resolved through FindSite.
    if (c.AllSites)
        for (const TKeltroSite& site : TKeltroSiteManager::Instance().Sites())
            add(site);
    else
        for (const std::string& name : c.Sites)
            add(FindSite(name));
    return sites;
}

// One site's outcome: its rule (or why it does not read) and what the prune did.
struct TSitePrune {
    int32_t SiteID = 0;
    std::string Name;
    // printTable reads an empty Rule as the site having no retention rule.
    std::string Rule;
    // Set only when reading the rule threw EConvertError; Result then stays default-constructed,
    // with no kept or removed copies.
    std::optional<std::string> Error;
    TPruneResult Result;
};

nlohmann::json copyJson(const TLocalCopy& copy) {
    return {{"id", copy.CopyID},          {"archive", copy.ArchiveName},
            {"folder", copy.Folder},      {"completedAt", FormatUtcIso8601(copy.CompletedAt)},
            {"parts", copy.Parts.size()}, {"bytes", copy.TotalSize()}};
}

// dryRun is repeated in each site's object, and error is JSON null for every site whose rule read.
nlohmann::json sitesJson(const std::vector<TSitePrune>& sites, bool dryRun) {
    nlohmann::json list = nlohmann::json::array();
    for (const TSitePrune& site : sites) {
        nlohmann::json kept = nlohmann::json::array();
        nlohmann::json removed = nlohmann::json::array();
        for (const TLocalCopy& copy : site.Result.Kept)
            kept.push_back(copyJson(copy));
        for (const TLocalCopy& copy : site.Result.Removed)
            removed.push_back(copyJson(copy));
        list.push_back({{"id", site.SiteID},
                        {"name", site.Name},
                        {"rule", site.Rule},
                        {"dryRun", dryRun},
                        {"error", site.Error ? nlohmann::json(*site.Error) : nlohmann::json()},
                        {"kept", kept},
                        {"removed", removed},
                        {"problems", site.Result.Problems}});
    }
    return list;
}

void printTable(const std::vector<TSitePrune>& sites, bool dryRun) {
    std::vector<std::vector<std::string>> rows;
    for (const TSitePrune& site : sites) {
        std::vector<std::pair<const TLocalCopy*, const char*>> copies;
        for (const TLocalCopy& copy : site.Result.Kept)
            copies.emplace_back(&copy, "kept");
        for (const TLocalCopy& copy : site.Result.Removed)
            copies.emplace_back(&copy, dryRun ? "would remove" : "removed");
        // Kept and removed copies are merged and ordered newest first by CompletedAt, with the
        // higher CopyID first on equal times, so a site's rows read as one timeline with each
        // copy's action beside it.
        std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
            return a.first->CompletedAt != b.first->CompletedAt
                       ? a.first->CompletedAt > b.first->CompletedAt
                       : a.first->CopyID > b.first->CopyID;
        });
        for (const auto& [copy, action] : copies)
            rows.push_back({site.Name, FormatLocalTimestamp(copy->CompletedAt), copy->ArchiveName,
                            std::to_string(copy->Parts.size()),
                            FormatBytes(static_cast<double>(copy->TotalSize())), action});
    }
    // A single table holds the rows of all sites; it is skipped when no site has a copy, and then
    // only the summary lines appear.
    if (!rows.empty())
        PrintTable(stdout, {"SITE", "COMPLETED", "ARCHIVE", "PARTS", "SIZE", "ACTION"}, rows);
    for (const TSitePrune& site : sites) {
        std::string line = site.Name + ": ";
        // The order of the checks matters: an unreadable rule is reported before an empty result,
        // and an empty result before a missing rule, so a site with no copies says so whether it
        // has a rule or not.
        if (site.Error)
            line += "the rule does not read, nothing was removed";
        else if (site.Result.Kept.empty() && site.Result.Removed.empty())
            line += "no recorded copies";
        else if (site.Rule.empty())
            line += "no retention rule, every copy is kept";
        else
            line += std::to_string(site.Result.Kept.size()) + " kept, " +
                    std::to_string(site.Result.Removed.size()) +
                    (dryRun ? " would be removed" : " removed") + " by the rule \"" + site.Rule +
                    "\"";
        // EscapeControls keeps control characters in a site name or rule from reaching the output
        // as they are.
        std::fprintf(stdout, "%s\n", EscapeControls(line).c_str());
    }
}

} // namespace

int PruneCopies(const TCommandLine& c) {
    const std::vector<std::pair<int32_t, std::string>> selected = selectedSites(c);
    TSQLiteDatabase& db = DatabaseConnection();
    // Removing files is driving: a program that downloads at the same time could be writing a
    // new copy under the very names an old record holds.
    std::unique_ptr<TDriverLock> driver;
    // A dry run removes nothing, so it takes no lock. Otherwise the lock lives in driver until the
    // function returns, which covers every site and the output.
    if (!c.DryRun)
        driver = std::make_unique<TDriverLock>(db.Path(), "tolvane-cli prune");

    std::vector<TSitePrune> sites;
    bool allOk = true;
    for (const auto& [id, name] : selected) {
        TSitePrune prune;
        prune.SiteID = id;
        prune.Name = name;
        try {
            const TRetentionRule rule = SiteRetentionRule(db, prune.SiteID);
            prune.Rule = FormatRetentionRule(rule);
            prune.Result = PruneLocalCopies(db, prune.SiteID, rule, c.DryRun, nullptr);
        } catch (const EConvertError& e) {
            // With an unreadable rule, this site is not pruned but is still listed, and the loop
            // goes on to the next site.
            prune.Error = e.what();
            PrintError(prune.Name + ": " + e.what() + "; nothing was removed");
            allOk = false;
        }
        // PruneLocalCopies can report problems even when the rule read. Each problem is printed
        // and sets the exit status to kExitSiteFailed, but the site's kept and removed copies are
        // still shown.
        for (const std::string& problem : prune.Result.Problems) {
            PrintError(prune.Name + ": " + problem);
            allOk = false;
        }
        sites.push_back(std::move(prune));
    }
    if (c.Json) {
        const std::string text = sitesJson(sites, c.DryRun)
                                     .dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(stdout, "%s\n", text.c_str());
    } else {
        printTable(sites, c.DryRun);
    }
    return allOk ? kExitOk : kExitSiteFailed;
}

} // namespace tlv::cli
