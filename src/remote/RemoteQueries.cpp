#include "remote/RemoteQueries.h"

#include "core/Version.h"
#include "remote/CurlSupport.h"
#include "remote/XMLRPCConnector.h"
#include "storage/Translate.h"

namespace tlv {

namespace {

// A connector loaded with the definition whose calls end when the stop is requested.
class StoppableConnector {
public:
    StoppableConnector(const TKeltroSiteDefinition& definition, std::stop_token stop)
        : m_stop(std::move(stop)) {
        m_connector.Caller.Stop = &m_stop;
        m_connector.LoadSiteDefinition(definition);
    }

    TConnectorXMLRPC* operator->() { return &m_connector; }

private:
    TTransferStop m_stop; // first: the connector's calls use it
    TConnectorXMLRPC m_connector;
};

} // namespace

TProfileRequestOutcome RequestProfiles(const TKeltroSiteDefinition& definition,
                                       std::stop_token stop) {
    TProfileRequestOutcome outcome;
    if (stop.stop_requested()) {
        outcome.Cancelled = true;
        return outcome;
    }
    try {
        StoppableConnector connector(definition, stop);
        connector->GetProfiles();
        outcome.Profiles = std::move(connector->Profiles);
        outcome.Success = true;
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            outcome.Cancelled = true;
        else
            outcome.ErrorMessage = Translate("CONNECTION_FAILURE") + e.what();
    }
    return outcome;
}

TBackupListOutcome QueryBackups(const TKeltroSiteDefinition& definition, std::stop_token stop) {
    TBackupListOutcome outcome;
    if (stop.stop_requested()) {
        outcome.Cancelled = true;
        return outcome;
    }
    try {
        StoppableConnector connector(definition, stop);
        connector->GetBackups();
        outcome.Backups = std::move(connector->Backups);
        outcome.Success = true;
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            outcome.Cancelled = true;
        else
            outcome.ErrorMessage = e.what();
    }
    return outcome;
}

TBackupArchives QueryBackupArchives(const TKeltroSiteDefinition& definition,
                                    const TKeltroBackupEntry& entry,
                                    const std::string& apiVersion, std::stop_token stop) {
    TBackupArchives outcome;
    outcome.APIVersion = apiVersion;
    if (stop.stop_requested()) {
        outcome.Cancelled = true;
        return outcome;
    }
    try {
        StoppableConnector connector(definition, stop);
        if (outcome.APIVersion.empty()) {
            try {
                connector->GetAPI();
                outcome.APIVersion = connector->APIVersion;
            } catch (const EKTLayerException&) {
                // An API version the server will not tell is treated as the oldest one; a
                // stopped request tells nothing at all.
                if (stop.stop_requested()) {
                    outcome.Cancelled = true;
                    return outcome;
                }
            }
        }
        outcome.VersionNumber = ToVersionNumber(outcome.APIVersion);
        outcome.Parts = outcome.VersionNumber >= kFirstVersionWithParts;
        if (outcome.Parts) {
            connector->GetParts(entry.id);
            outcome.Filenames = std::move(connector->Parts);
        } else {
            outcome.Filenames = {entry.archivename};
        }
        outcome.Success = true;
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            outcome.Cancelled = true;
        else
            outcome.ErrorMessage = e.what();
    }
    return outcome;
}

} // namespace tlv
