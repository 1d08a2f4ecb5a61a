/*
 * Checks each recorded local copy of the chosen sites against the files on disk and reports the
 * result per copy. VerifyCopies resolves the sites first, reads each site's copies from the
 * database and runs CheckLocalCopy on every copy. It either prints one line per copy as it goes or
 * gathers a JSON document that is printed once at the end. A copy passes only when all its parts
 * check ok, and a site passes when all its copies do; if any site fails, the exit code is
 * kExitSiteFailed.
 */
#include "cli/CliSupport.h"
#include "cli/RecordCommands.h"
#include "core/UnixTime.h"
#include "download/CopyCheck.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tlv::cli {

namespace {

// The sites named on the command line, each once, in the order given; or every site.
std::vector<const TKeltroSite*> chosenSites(const TCommandLine& c) {
    std::vector<const TKeltroSite*> sites;
    // AllSites takes precedence over named sites. With neither given, the list is empty and
    // VerifyCopies reports success having checked nothing.
    if (c.AllSites) {
        for (const TKeltroSite& site : TKeltroSiteManager::Instance().Sites())
            sites.push_back(&site);
        return sites;
    }
    // Every name is resolved before any file is read: a typo fails at once.
    for (const std::string& name : c.Sites) {
        const TKeltroSite* site = &FindSite(name);
        // Compared by site address, so a site named twice is checked once.
        if (std::find(sites.begin(), sites.end(), site) == sites.end())
            sites.push_back(site);
    }
    return sites;
}

// "X.k02 truncated (1000 of 2007 bytes)", "X.kta missing", "X.k01 unreadable (Permission denied)"
std::string partProblem(const TPartCheck& part) {
    // File names go through EscapeControls, so control characters in them cannot alter the
    // terminal output.
    std::string text = EscapeControls(part.FileName) + " " + PartStateName(part.State);
    if (part.State == TPartState::Truncated)
        text += " (" + std::to_string(part.ActualSize) + " of " +
                std::to_string(part.RecordedSize) + " bytes)";
    else if (part.State == TPartState::Changed && part.ActualSize != part.RecordedSize)
        text += " (" + std::to_string(part.ActualSize) + " bytes, " +
                std::to_string(part.RecordedSize) + " when it arrived)";
    else if (part.State == TPartState::Unreadable)
        text += " (" + part.Reason + ")";
    return text;
}

// "alpha: X.k01 (2026-12-11 02:31:07, 3 parts): ok" or the bad parts in place of "ok".
std::string copyLine(const std::string& siteName, const TLocalCopy& copy, const TCopyCheck& check) {
    // The site and archive names are escaped, and the part count chooses "part" or "parts".
    std::string line = EscapeControls(siteName) + ": " + EscapeControls(copy.ArchiveName) + " (" +
                       FormatLocalTimestamp(copy.CompletedAt) + ", " +
                       std::to_string(copy.Parts.size()) +
                       (copy.Parts.size() == 1 ? " part" : " parts") + "): ";
    if (check.AllOk())
        return line + "ok";
    std::string problems;
    for (const TPartCheck& part : check.Parts)
        if (part.State != TPartState::Ok)
            problems += (problems.empty() ? "" : ", ") + partProblem(part);
    return line + problems;
}

nlohmann::json copyDocument(const TLocalCopy& copy, const TCopyCheck& check) {
    nlohmann::json parts = nlohmann::json::array();
    // Check results and recorded parts are paired by index, and the loop stops at the end of the
    // shorter list.
    for (size_t i = 0; i < check.Parts.size() && i < copy.Parts.size(); ++i) {
        const TPartCheck& part = check.Parts[i];
        const TLocalCopyPart& recorded = copy.Parts[i];
        nlohmann::json entry = {
            {"file", part.FileName},
            {"state", PartStateName(part.State)},
            {"size", recorded.Size},
            {"actualSize", part.ActualSize >= 0 ? nlohmann::json(part.ActualSize) : nullptr},
            {"sha256", recorded.SHA256},
            {"serverDigest", recorded.ServerDigest.empty()
                                 ? nlohmann::json(nullptr)
                                 : nlohmann::json(recorded.ServerDigest)}};
        // reason is present only for unreadable parts.
        if (part.State == TPartState::Unreadable)
            entry["reason"] = part.Reason;
        parts.push_back(std::move(entry));
    }
    return {{"copyId", copy.CopyID}, {"archive", copy.ArchiveName},
            {"folder", copy.Folder}, {"completedAt", FormatUtcIso8601(copy.CompletedAt)},
            {"ok", check.AllOk()},   {"parts", parts}};
}

} // namespace

int VerifyCopies(const TCommandLine& c) {
    const std::vector<const TKeltroSite*> sites = chosenSites(c);
    bool allOk = true;
    nlohmann::json siteList = nlohmann::json::array();
    for (const TKeltroSite* site : sites) {
        const TKeltroSiteDefinition& d = site->Definition();
        const std::vector<TLocalCopy> copies = LocalCopiesOfSite(DatabaseConnection(), d.SiteID);
        // Nothing recorded is not a fault: the site may never have downloaded, or only before
        // copies were recorded.
        if (copies.empty() && !c.Json)
            std::fprintf(stdout, "%s: no local copies recorded\n",
                         EscapeControls(d.SiteName).c_str());
        // A site with no copies stays ok, so it does not fail the exit code.
        bool siteOk = true;
        nlohmann::json copyList = nlohmann::json::array();
        for (const TLocalCopy& copy : copies) {
            const TCopyCheck check = CheckLocalCopy(copy);
            // Checking goes on after a failure, so every copy is reported.
            siteOk = siteOk && check.AllOk();
            if (c.Json)
                copyList.push_back(copyDocument(copy, check));
            else
                std::fprintf(stdout, "%s\n", copyLine(d.SiteName, copy, check).c_str());
            std::fflush(stdout); // a long check shows each copy as it is done
        }
        allOk = allOk && siteOk;
        if (c.Json)
            siteList.push_back(
                {{"id", d.SiteID}, {"name", d.SiteName}, {"ok", siteOk}, {"copies", copyList}});
    }
    // The JSON is written once after all sites, so nothing appears until every copy has been
    // checked; invalid UTF-8 is replaced rather than making dump throw.
    if (c.Json) {
        const nlohmann::json document = {{"ok", allOk}, {"sites", siteList}};
        std::fprintf(
            stdout, "%s\n",
            document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return allOk ? kExitOk : kExitSiteFailed;
}

} // namespace tlv::cli
