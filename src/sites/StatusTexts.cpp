/*
 * Maps a site's state and a backup stage name onto translated text through fixed translation keys,
 * returning an empty string when no key applies.
 */
#include "sites/StatusTexts.h"

#include "storage/Translate.h"

namespace tlv {

std::string StatusText(TSiteStatus status) {
    switch (status) {
    case TSiteStatus::Idle:
        return Translate("MAIN_SG_STIDLE");
    case TSiteStatus::BackupRunning:
        return Translate("MAIN_SG_STRUNNING");
    case TSiteStatus::Downloading:
        return Translate("MAIN_SG_STDL");
    case TSiteStatus::Failed:
        return Translate("MAIN_SG_STERROR");
    case TSiteStatus::BackupQueued:
        return Translate("MAIN_SG_STQRUN");
    case TSiteStatus::DownloadQueued:
        return Translate("MAIN_SG_STQDL");
    // Reserved has no status word: it falls through to the empty return below, as would any value
    // outside the listed cases.
    case TSiteStatus::Reserved:
        break;
    }
    return {};
}

std::string DomainText(const std::string& domain) {
    // Comparisons are exact, so "Init" or "packdb" match nothing and get the empty text.
    if (domain == "init")
        return Translate("DOMAIN_INIT");
    if (domain == "installer")
        return Translate("DOMAIN_INSTALLER");
    if (domain == "PackDB")
        return Translate("DOMAIN_PACKDB");
    if (domain == "Packing")
        return Translate("DOMAIN_PACKING");
    if (domain == "finale")
        return Translate("DOMAIN_FINALE");
    return {};
}

} // namespace tlv
