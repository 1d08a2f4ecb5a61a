#pragma once

#include "remote/LayerException.h"
#include "remote/RemoteQueries.h"
#include "sites/SiteErrors.h"

#include <cstdint>
#include <string>

namespace tlv {

class TKeltroSite;

// The UI-thread half of a download of an older backup: hands the archive names that
// QueryBackupArchives returned (on a worker) to the site with id `siteID` as the site manager
// holds it now, and queues its download with `caller` as the one who asked. Raises
// EKTSiteIDNotFound when the site has gone meanwhile, and EKTAlreadyRunning for a busy site
// (whose archive names are then already set). UI thread only.
void StartBackupDownload(int32_t siteID, const TBackupArchives& archives, const void* caller);

// The backup administration of one site, without a window, for callers that may wait on the UI
// thread (the command line): lists the backup records the site holds and queues the download of
// a complete one, through the remote queries and StartBackupDownload. The site is looked up in
// the site manager by its id whenever it is needed, so a list that stays open while other sites
// come and go still acts on its own site.
//
// UI thread only; every remote call blocks it until the server has answered.
class TBackupAdministration {
public:
    explicit TBackupAdministration(int32_t siteID) : m_siteID(siteID) {}

    int32_t SiteID() const { return m_siteID; }
    // Raises EKTSiteIDNotFound when the site has gone.
    TKeltroSite& Site() const;

    // Asks the site, with its current definition, for its backups ("keltro.getBackups").
    // Raises EKTLayerException when the call fails.
    const TKeltroBackupArray& Refresh();
    // The records of the last successful Refresh, in the server's order.
    const TKeltroBackupArray& Backups() const { return m_backups; }

    enum class TDownloadOutcome {
        Queued,        // the site holds the archive names and waits in the download queue
        InvalidRecord, // the backup is not complete ("BUADMIN_ERR_INVALIDRECORD")
    };

    // After Refresh. Hands the backup's archive names to the site and queues its download: the
    // names of all parts ("keltro.getParts") from API 2.1 on, else the single archive name. An API
    // version that cannot be fetched counts as an old API. Raises EKTLayerException when the parts
    // cannot be fetched or the API version does not read, and the errors of StartBackupDownload.
    TDownloadOutcome Download(const TKeltroBackupEntry& entry);

    // What a record's type and meta are shown as: the translations of the known values, any
    // other value unchanged.
    static std::string TypeText(const std::string& type);
    static std::string MetaText(const std::string& meta);

private:
    int32_t m_siteID;
    TKeltroBackupArray m_backups;
    // Once the server told it, later downloads do not ask again.
    std::string m_apiVersion;
};

} // namespace tlv
