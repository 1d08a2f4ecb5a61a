#include "remote/RemoteQueries.h"

#include "core/Version.h"
#include "remote/CurlSupport.h"
#include "remote/XMLRPCConnector.h"
#include "storage/Translate.h"

namespace tlv {

namespace {

// What every query shares: nothing is asked once the stop has come; `ask` fills the outcome
// through a connector loaded with the definition whose calls end at the stop; a failure is a
// cancellation when the stop caused it, else its text follows the translation of `failureKey`
// (when given).
template <typename Outcome, typename Ask>
Outcome askServer(Outcome outcome, const TKeltroSiteDefinition& definition,
                  const std::stop_token& stop, Ask ask, const char* failureKey = nullptr) {
    if (stop.stop_requested()) {
        outcome.Cancelled = true;
        return outcome;
    }
    try {
        TTransferStop transferStop(stop);
        TConnectorXMLRPC connector;
        connector.Caller.Stop = &transferStop;
        connector.LoadSiteDefinition(definition);
        ask(connector, outcome);
        outcome.Success = true;
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            outcome.Cancelled = true;
        else
            outcome.ErrorMessage = (failureKey ? Translate(failureKey) : std::string()) + e.what();
    }
    return outcome;
}

} // namespace

TProfileRequestOutcome RequestProfiles(const TKeltroSiteDefinition& definition,
                                       std::stop_token stop) {
    return askServer(
        TProfileRequestOutcome{}, definition, stop,
        [](TConnectorXMLRPC& connector, TProfileRequestOutcome& outcome) {
            connector.GetProfiles();
            outcome.Profiles = std::move(connector.Profiles);
        },
        "CONNECTION_FAILURE");
}

TBackupListOutcome QueryBackups(const TKeltroSiteDefinition& definition, std::stop_token stop) {
    return askServer(TBackupListOutcome{}, definition, stop,
                     [](TConnectorXMLRPC& connector, TBackupListOutcome& outcome) {
                         connector.GetBackups();
                         outcome.Backups = std::move(connector.Backups);
                     });
}

TBackupArchives QueryBackupArchives(const TKeltroSiteDefinition& definition,
                                    const TKeltroBackupEntry& entry, const std::string& apiVersion,
                                    std::stop_token stop) {
    TBackupArchives known;
    known.APIVersion = apiVersion;
    return askServer(known, definition, stop,
                     [&](TConnectorXMLRPC& connector, TBackupArchives& outcome) {
                         if (outcome.APIVersion.empty()) {
                             try {
                                 connector.GetAPI();
                                 outcome.APIVersion = connector.APIVersion;
                             } catch (const EKTLayerException&) {
                                 // An API version the server will not tell is treated as the oldest
                                 // one; a stopped request tells nothing at all.
                                 if (stop.stop_requested())
                                     throw;
                             }
                         }
                         outcome.VersionNumber = ToVersionNumber(outcome.APIVersion);
                         outcome.Parts = outcome.VersionNumber >= kFirstVersionWithParts;
                         if (outcome.Parts) {
                             connector.GetParts(entry.id);
                             outcome.Filenames = std::move(connector.Parts);
                         } else {
                             outcome.Filenames = {entry.archivename};
                         }
                     });
}

} // namespace tlv
