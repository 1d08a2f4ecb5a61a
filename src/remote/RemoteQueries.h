#pragma once

#include "model/SiteDefinition.h"
#include "remote/RemoteRecords.h"

#include <stop_token>
#include <string>

namespace tlv {

// The remote calls a window makes for the user: the site editor's profile request and the
// backup administration's list and archive names. Each works on a copy of a site definition and
// reads nothing else but translations, so a window runs it on a worker and stays responsive;
// nothing is raised, every failure comes back as the text the window shows. A stop requested
// through `stop` ends the call within moments wherever it waits (connecting, TLS handshake, the
// reply); the outcome then says Cancelled, with no text to show. A stop that comes once the
// answer is known leaves the answer as it is. Any thread.

struct TProfileRequestOutcome {
    bool Cancelled = false; // stopped before the answer; the picker stays as it was, no box
    bool Success = false;
    TKeltroProfileArray Profiles; // in the server's order; may be empty
    // The error box's text: "CONNECTION_FAILURE" translated, directly followed by the error's.
    std::string ErrorMessage;
};

// "keltro.getProfiles" with the definition's address, login and proxy.
TProfileRequestOutcome RequestProfiles(const TKeltroSiteDefinition& definition,
                                       std::stop_token stop = {});

struct TBackupListOutcome {
    bool Cancelled = false;
    bool Success = false;
    TKeltroBackupArray Backups; // in the server's order; may be empty
    std::string ErrorMessage;   // the failure's own message, for the error box
};

// "keltro.getBackups".
TBackupListOutcome QueryBackups(const TKeltroSiteDefinition& definition,
                                std::stop_token stop = {});

// What a download of an older backup fetches.
struct TBackupArchives {
    bool Cancelled = false;
    bool Success = false;
    // The server's API version text as this query knew or learnt it; empty while the server
    // would not tell. The caller keeps it for its next query, which then does not ask again.
    std::string APIVersion;
    int VersionNumber = 100;
    // Set: Filenames are the names of all parts. Otherwise it holds the backup's single
    // archive name.
    bool Parts = false;
    TKeltroBackupFilenames Filenames;
    std::string ErrorMessage; // the failure's own message, for the error box
};

// The archive names of `entry`: from API 2.1 on the names of its parts ("keltro.getParts" with
// the entry's id), else its single archive name. `apiVersion` is what an earlier query learnt;
// while it is empty "keltro.getAPI" is asked, and a server that will not tell counts as the
// oldest API. Fails when the parts cannot be fetched or the version text does not read. Does
// not look at the entry's meta: whether a record may be downloaded is the caller's decision.
TBackupArchives QueryBackupArchives(const TKeltroSiteDefinition& definition,
                                    const TKeltroBackupEntry& entry,
                                    const std::string& apiVersion, std::stop_token stop = {});

} // namespace tlv
