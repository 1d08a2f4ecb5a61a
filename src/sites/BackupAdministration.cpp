/*
 * Lists a site's backup records, starts the download of one of them, and turns record types and
 * states into display text. The site is looked up by id in the site manager at every use.
 */
#include "sites/BackupAdministration.h"

#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "storage/Translate.h"

namespace tlv {

void StartBackupDownload(int32_t siteID, const TBackupArchives& archives, const void* caller) {
    TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
    TKeltroSite& site = manager.Items(manager.IndexOfID(siteID));
    // With parts, every archive name goes to the site; otherwise only the first one, or an empty
    // name when the list is empty.
    if (archives.Parts)
        site.SetBackupFilenames(archives.Filenames);
    else
        site.SetBackupFilename(archives.Filenames.empty() ? std::string() : archives.Filenames[0]);
    site.StartDownload(caller);
}

TKeltroSite& TBackupAdministration::Site() const {
    TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
    return manager.Items(manager.IndexOfID(m_siteID));
}

const TKeltroBackupArray& TBackupAdministration::Refresh() {
    // The definition is read afresh on each call, so site edits made since the last Refresh apply;
    // on failure m_backups keeps the previous list.
    TBackupListOutcome list = QueryBackups(Site().Definition());
    if (!list.Success)
        throw EKTLayerException(list.ErrorMessage);
    m_backups = std::move(list.Backups);
    return m_backups;
}

TBackupAdministration::TDownloadOutcome
TBackupAdministration::Download(const TKeltroBackupEntry& entry) {
    // Refused before any remote call, so an incomplete record costs no server round trip.
    if (entry.meta != "ok")
        return TDownloadOutcome::InvalidRecord;
    const TBackupArchives archives = QueryBackupArchives(Site().Definition(), entry, m_apiVersion);
    // Stored before the success check, so even a failed query's version is passed back on the next
    // Download.
    m_apiVersion = archives.APIVersion;
    if (!archives.Success)
        throw EKTLayerException(archives.ErrorMessage);
    StartBackupDownload(m_siteID, archives, this);
    return TDownloadOutcome::Queued;
}

std::string TBackupAdministration::TypeText(const std::string& type) {
    if (type == "full")
        return Translate("BUADMIN_BGLBL_FULL");
    if (type == "dbonly")
        return Translate("BUADMIN_BGLBL_DBONLY");
    if (type == "extradbonly")
        return Translate("BUADMIN_BGLBL_EXTRADBONLY");
    return type;
}

std::string TBackupAdministration::MetaText(const std::string& meta) {
    if (meta == "ok")
        return Translate("BUADMIN_BGLBL_OK");
    if (meta == "pending")
        return Translate("BUADMIN_BGLBL_PENDING");
    if (meta == "fail")
        return Translate("BUADMIN_BGLBL_FAIL");
    if (meta == "obsolete")
        return Translate("BUADMIN_BGLBL_OBSOLETE");
    return meta;
}

} // namespace tlv
