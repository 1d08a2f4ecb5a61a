/*
 * Implements the site and option commands: listing, showing, adding, changing and deleting sites;
 * pinning a site's HTTPS certificate, FTPS public key or SFTP host key; listing a site's backups;
 * and reading or writing program options. Sites come from the site manager and FindSite. Their
 * fields are edited through the site-field table and saved with the site, while settings of their
 * own are written beside them with WriteSiteSetting, inside one write transaction when both change
 * together. Results go to stdout as a table, aligned lines or JSON, and probe and fetch failures
 * pass through MaskSecrets before they are printed.
 */
#include "cli/SiteCommands.h"

#include "cli/CliSupport.h"
#include "cli/SftpSiteCommands.h"
#include "cli/SiteFields.h"
#include "core/Convert.h"
#include "core/Text.h"
#include "download/FtpsCertificate.h"
#include "download/SftpSiteSettings.h"
#include "model/SecretMask.h"
#include "remote/CertificateInfo.h"
#include "remote/ConnectionProbe.h"
#include "remote/HealthCheck.h"
#include "schedule/ScheduleRunner.h"
#include "sites/BackupAdministration.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "sites/SiteSettingNames.h"
#include "sites/StatusTexts.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace tlv::cli {

namespace {

// dump(2, ' ', false, ...) indents by two spaces and, with ensure_ascii off, writes non-ASCII
// characters as UTF-8 rather than escapes.
void printJson(const nlohmann::json& document) {
    // Texts that are not valid UTF-8 (a server's description in another code page) are
    // replaced rather than ending the command.
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
}

} // namespace

int ListSites(const TCommandLine& c) {
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::vector<std::string>> rows;
    // JSON carries StatusName while the table carries the translated StatusText; both read the
    // site's live Metadata status.
    for (const TKeltroSite& site : TKeltroSiteManager::Instance().Sites()) {
        const TKeltroSiteDefinition& d = site.Definition();
        const std::string schedule =
            ScheduleText(d.ScheduleEnabled, d.ScheduleFrequency, d.StartDate, d.StartTime);
        if (c.Json)
            list.push_back({{"id", d.SiteID},
                            {"name", d.SiteName},
                            {"status", StatusName(site.Metadata().Status)},
                            {"lastBackup", FormatDateTime(d.LastBackup)},
                            {"schedule", schedule}});
        else
            rows.push_back({std::to_string(d.SiteID), d.SiteName,
                            StatusText(site.Metadata().Status), FormatDateTime(d.LastBackup),
                            schedule});
    }
    if (c.Json)
        printJson(list);
    else
        PrintTable(stdout, {"ID", "NAME", "STATUS", "LAST BACKUP", "SCHEDULE"}, rows);
    return kExitOk;
}

int ShowSite(const TCommandLine& c) {
    const TKeltroSiteDefinition& d = FindSite(c.Site).Definition();
    // The site's settings of our own follow its fields, those it has set only: without one,
    // the default applies.
    std::vector<std::pair<std::string, std::string>> settings;
    for (const TSiteSettingName& setting : SiteSettingNames())
        if (const std::string value = ReadSiteSetting(DatabaseConnection(), d.SiteID, setting.Key);
            !value.empty())
            settings.emplace_back(setting.Key, DisplaySiteSetting(setting, value));
    if (c.Json) {
        nlohmann::json object = nlohmann::json::object();
        // Fields and settings share one JSON object; because settings are written second, a
        // setting whose key equals a field's Name replaces that field's value.
        for (const TSiteField& field : kSiteFields)
            object[std::string(field.Name)] = FieldJson(field, d);
        for (const auto& [name, value] : settings)
            object[name] = value;
        printJson(object);
        return kExitOk;
    }
    // width is the longest name among fields and settings, so every value starts in the same
    // column: with names Port and SiteName, width is 8, and "Port:" is followed by four padding
    // spaces plus the one in the format.
    size_t width = 0;
    for (const TSiteField& field : kSiteFields)
        width = std::max(width, field.Name.size());
    for (const auto& [name, value] : settings)
        width = std::max(width, name.size());
    auto print = [&](const std::string& name, const std::string& value) {
        std::fprintf(stdout, "%s:%s %s\n", name.c_str(),
                     std::string(width - name.size(), ' ').c_str(), value.c_str());
    };
    for (const TSiteField& field : kSiteFields)
        print(std::string(field.Name), FieldText(field, d));
    for (const auto& [name, value] : settings)
        print(name, value);
    return kExitOk;
}

namespace {

// The port as typed in an address, "" when it names none. The probe reads a port that is no
// number as the scheme's own; here it is an error like any other value out of range.
std::string typedPort(const std::string& address) {
    std::string_view rest = Trim(address);
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    // A bracketed IPv6 address holds colons of its own; its port follows the bracket.
    const size_t bracket = rest.starts_with('[') ? rest.find(']') : std::string_view::npos;
    const size_t colon = rest.find(':', bracket == std::string_view::npos ? 0 : bracket);
    return colon == std::string_view::npos ? std::string() : std::string(rest.substr(colon + 1));
}

void printProbeFailure(const TProbeResult& result, const std::string& password) {
    // Only the typed password is known at this point, so a definition holding just that password
    // is enough for MaskSecrets to hide it in the probe's message.
    TKeltroSiteDefinition secrets;
    secrets.Password = password;
    PrintError(MaskSecrets(result.Message(), secrets));
}

} // namespace

int AddSite(const TCommandLine& c) {
    const TAddArguments& a = c.Add;
    TConnectionProbe probe;
    probe.SiteName = a.Name;
    probe.Address = a.URL;
    probe.Username = a.User;
    probe.Password = a.Password;
    // The input is checked as a whole before the probe goes out on the network.
    const TProbeResult parsed =
        Trim(a.Name).empty() ? TProbeResult::Fail("ERR_NS_NONAMEGIVEN") : probe.ParseAddress();
    // A blank name or an address that does not parse is a usage error (kExitUsage), unlike a
    // failed network probe further down, which returns kExitSiteFailed.
    if (!parsed.Passed) {
        printProbeFailure(parsed, a.Password);
        return kExitUsage;
    }
    TKeltroSiteDefinition d;
    // The typed port goes through the Port field's SetField only so that a port out of range is
    // refused the same way set refuses it; d.Port itself is then taken from the probe a few lines
    // below.
    if (const std::string port = typedPort(a.URL); !port.empty())
        SetField(FindSiteField("Port"), d, port);
    d.SiteName = a.Name;
    d.URL = probe.URL;
    d.Port = probe.Port;
    d.UseSSL = probe.UseSSL;
    d.Username = a.User;
    d.Password = a.Password;
    d.Profile = 1;
    d.FTPHost = Trim(a.FTPHost);
    d.FTPPort = a.FTPPort;
    d.FTPUsername = a.FTPUser;
    d.FTPPassword = a.FTPPassword;
    d.FTPInitialDirectory = a.FTPDirectory;
    d.DeleteAfterDownload = a.DeleteAfterDownload;
    // Runs after FTPPort is copied from the arguments, because for SFTP it replaces that port with
    // 22 when none was typed, and before ValidateDefinition checks the result.
    const auto protocolSettings = ApplyProtocolArguments(a, d);
    // As in the new-site wizard: a site with an FTP server downloads its archives after each
    // backup, and its log when a backup fails.
    d.DownloadWhenDone = d.DownloadLogOnFailure = !d.FTPHost.empty();
    // With an FTP server and no download directory given, downloads go to "." as resolved by
    // DownloadFolderFromCommandLine; without a server, the given directory, possibly empty, is
    // passed on.
    d.DownloadDirectory = DownloadFolderFromCommandLine(
        a.DownloadDirectory.empty() && !d.FTPHost.empty() ? std::string(".") : a.DownloadDirectory);
    ValidateDefinition(d);

    if (!a.NoProbe) {
        const bool terminal = IsTerminal(stderr);
        // Probe progress keys are translated and printed to stderr only when stderr is a terminal,
        // so stdout keeps nothing but the new id.
        probe.OnOperation = [terminal](const std::string& key) {
            if (terminal && !key.empty())
                std::fprintf(stderr, "%s\n", Translate(key).c_str());
        };
        const TProbeResult result = probe.Validate();
        if (!result.Passed) {
            printProbeFailure(result, a.Password);
            return kExitSiteFailed;
        }
        // The probe may have found the endpoint elsewhere than the address typed.
        d.URL = probe.URL;
        d.Port = probe.Port;
        d.UseSSL = probe.UseSSL;
    }

    TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
    auto site = std::make_unique<TKeltroSite>(manager);
    site->SetDefinition(d);
    // Sites made from now on check their FTP server's certificate; only sites stored before
    // such checks existed accept any (by having no such setting).
    TSQLiteDatabase& db = DatabaseConnection();
    // SiteID is read only after Save and inside the same transaction, so the certificate-check and
    // protocol settings are written under the id the site was stored with, and together with it.
    db.InWriteTransaction([&] {
        site->Save();
        WriteSiteSetting(db, site->Definition().SiteID, kFtpsCertificateCheckSetting,
                         FtpsCertificateCheckName(TFtpsCertificateCheck::Verify));
        for (const auto& [key, value] : protocolSettings)
            WriteSiteSetting(db, site->Definition().SiteID, key, value);
    });
    // The id is read before the unique_ptr is moved into the manager, which owns the site from
    // then on.
    const int32_t id = site->Definition().SiteID;
    manager.Add(std::move(site));
    // stdout gets only the new id; the notes that follow go through PrintError, one for each kind
    // of trust the site still needs.
    std::fprintf(stdout, "%d\n", id);
    if (d.UseSSL)
        PrintError("note: the site uses HTTPS; run 'tolvane-cli pin " + std::to_string(id) +
                   "' to trust its certificate before its first backup");
    if (d.FTPUseSSL)
        PrintError("note: the FTP server's certificate must pass the system's trust store and "
                   "host name check; for a self-signed one run 'tolvane-cli pin " +
                   std::to_string(id) + " --ftps'");
    // A non-empty protocolSettings means SFTP, since ApplyProtocolArguments returns settings only
    // for that protocol.
    if (!protocolSettings.empty())
        PrintError("note: the site downloads by SFTP; run 'tolvane-cli pin " + std::to_string(id) +
                   "' to trust its server's host key before its first download");
    return kExitOk;
}

int SetSiteFields(const TCommandLine& c) {
    TKeltroSite& site = FindSite(c.Site);
    TKeltroSiteDefinition d = site.Definition();
    bool fieldsChanged = false;
    std::vector<std::pair<const TSiteSettingName*, std::string>> settings;
    for (const std::string& assignment : c.Assignments) {
        // The split is at the first '=', so a value may contain '=' itself: X=a=b gives X the
        // value a=b. No '=' or an empty name is a usage error.
        const size_t equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0)
            throw ECliUsage("expected FIELD=VALUE, got \"" + assignment + "\"");
        const std::string_view name = Trim(std::string_view(assignment).substr(0, equals));
        // A name is looked up among the site's own settings first, and only then among the site
        // fields.
        if (const TSiteSettingName* setting = FindSiteSettingName(name)) {
            // FTP and FTPS are a field of the site, SFTP a setting of its own.
            if (EqualsNoCase(setting->Key, kDownloadProtocolSetting)) {
                // DownloadProtocol is the one setting that also edits the definition (FTPUseSSL),
                // which is why it marks the fields as changed.
                settings.emplace_back(setting,
                                      ApplyDownloadProtocol(assignment.substr(equals + 1), d));
                fieldsChanged = true;
                continue;
            }
            // Setting values are validated and normalized before anything is written; an
            // EConvertError becomes a usage error, so no assignment at all is stored.
            try {
                settings.emplace_back(setting,
                                      ValidateSiteSetting(*setting, assignment.substr(equals + 1)));
            } catch (const EConvertError& e) {
                throw ECliUsage(std::string("invalid value for ") + e.what());
            }
            continue;
        }
        SetField(FindSiteField(name), d, assignment.substr(equals + 1));
        fieldsChanged = true;
    }
    // The whole definition is validated after all assignments, so fields that depend on one
    // another can be changed in a single call.
    ValidateDefinition(d);
    // Everything was checked above; fields and settings are stored together or not at all.
    TSQLiteDatabase& db = DatabaseConnection();
    db.InWriteTransaction([&] {
        // The site is saved only when a field changed; a command that sets only settings leaves
        // the site's row as it was.
        if (fieldsChanged) {
            site.SetDefinition(d);
            site.Save();
        }
        for (const auto& [setting, value] : settings)
            WriteSiteSetting(db, d.SiteID, setting->Key, value);
    });
    return kExitOk;
}

int DeleteSite(const TCommandLine& c) {
    FindSite(c.Site).Delete();
    return kExitOk;
}

namespace {

// pin --ftps: the public key of the FTP server's certificate becomes the site's pin, and the site
// checks its FTP server's certificates from then on.
int pinFtpsCertificate(const TCommandLine& c, TKeltroSite& site) {
    const TKeltroSiteDefinition& d = site.Definition();
    if (!d.FTPUseSSL)
        throw ECliUsage("site \"" + d.SiteName + "\" does not use FTP over TLS (FTPUseSSL is off)");
    if (Trim(d.FTPHost).empty())
        throw ECliUsage("site \"" + d.SiteName + "\" has no FTP server (FTPHost is empty)");
    TSQLiteDatabase& db = DatabaseConnection();
    // The verdict shown is the one the site's downloads meet once it verifies.
    TFtpsTrust trust = ReadFtpsTrust(db, d.SiteID);
    // The stored trust is copied and its Check forced to Verify for this fetch only; wasVerifying
    // records whether the stored setting already verified.
    const bool wasVerifying = trust.Check == TFtpsCertificateCheck::Verify;
    trust.Check = TFtpsCertificateCheck::Verify;
    // FtpSettingsOf combines the definition with that trust, so Verified and Pinned in the result
    // are what a verifying download would see.
    const TFtpsCertificateFetch fetched = FetchFtpsCertificate(FtpSettingsOf(d, trust));
    if (!fetched.Certificate) {
        PrintError(d.SiteName + ": " + MaskSecrets(fetched.Failure, d));
        return kExitSiteFailed;
    }
    const TFtpsCertificate& certificate = *fetched.Certificate;
    const std::array<std::pair<const char*, const std::string*>, 6> values = {{
        {"Subject", &certificate.Subject},
        {"Issuer", &certificate.Issuer},
        {"Valid from", &certificate.NotBefore},
        {"Valid until", &certificate.NotAfter},
        {"SHA-256 fingerprint", &certificate.Fingerprint},
        {"Public key", &certificate.PublicKeyPin},
    }};
    for (const auto& [label, value] : values)
        std::fprintf(stdout, "%s: %s\n", label, value->c_str());
    const std::string verdict = certificate.Verified
                                    ? "passed (trust store and host name)"
                                    : "refused (" + certificate.VerifyError + ")";
    std::fprintf(stdout, "Verification: %s\n", verdict.c_str());
    // The command stops early only when the key is already pinned and checking was already on. A
    // pinned key under a non-verifying check goes on to the writes, which switch the check to
    // verify.
    if (certificate.Pinned && wasVerifying) {
        std::fprintf(stdout, "This public key is pinned for %s already.\n", d.SiteName.c_str());
        return kExitOk;
    }
    if (!c.Yes && !AskYesNo("Trust this public key for the FTP server of " + d.SiteName + "?")) {
        PrintError(d.SiteName + ": the certificate was not trusted");
        return kExitSiteFailed;
    }
    // The pin and the check are written in one transaction, so either both settings change or
    // neither does.
    db.InWriteTransaction([&] {
        WriteSiteSetting(db, d.SiteID, kFtpsPublicKeyPinSetting, certificate.PublicKeyPin);
        WriteSiteSetting(db, d.SiteID, kFtpsCertificateCheckSetting,
                         FtpsCertificateCheckName(TFtpsCertificateCheck::Verify));
    });
    std::fprintf(stdout, "FTP server's public key pinned for %s.\n", d.SiteName.c_str());
    if (!wasVerifying)
        std::fprintf(stdout, "Its FTP server's certificates are checked from now on "
                             "(FTPSCertificateCheck=verify).\n");
    return kExitOk;
}

// The certificate of the site's https:// address: its signature is stored in the site's row.
int pinHttpsCertificate(const TCommandLine& c, TKeltroSite& site) {
    const TKeltroSiteDefinition& d = site.Definition();
    // DecideCertificates hands a certificate to the lambda, which prints its translated labels and
    // returns true to trust it, at once when --yes was given.
    const TCertificateFetch fetched = FetchCertificates(d);
    const TCertificateDecision decision =
        DecideCertificates(fetched, [&](const TCertificateInfo& info) {
            const std::array<std::pair<const char*, const std::string*>, 5> values = {{
                {"LBL_CERTIFICATESIGNATURE", &info.Signature},
                {"LBL_MD5", &info.Fingerprint},
                {"LBL_SUBJECT", &info.Subject},
                {"LBL_ISSUER", &info.Issuer},
                {"LBL_SERIALNUMBER", &info.SerialNumber},
            }};
            for (const auto& [key, value] : values)
                std::fprintf(stdout, "%s: %s\n", Translate(key).c_str(), value->c_str());
            if (c.Yes)
                return true;
            return AskYesNo(Translate("LBL_DOYOUTRUST"));
        });
    const std::string& failure = decision.Failure;
    // An empty signature means nothing was trusted, whether the user declined or the fetch failed;
    // Failure is printed when it says why.
    if (decision.CertificateSignature.empty()) {
        PrintError(d.SiteName + ": " +
                   MaskSecrets(failure.empty() ? "the certificate was not trusted" : failure, d));
        return kExitSiteFailed;
    }
    // A certificate trusted before the request failed (an HTTP error status of the address)
    // is still the server's; the failure is only worth a note.
    if (!failure.empty())
        PrintError("note: " + d.SiteName + ": " + MaskSecrets(failure, d));
    // The signature goes into a copy of the definition and is saved with the site's row, not as a
    // setting of its own.
    TKeltroSiteDefinition pinned = d;
    pinned.CertificateSignature = decision.CertificateSignature;
    site.SetDefinition(pinned);
    site.Save();
    std::fprintf(stdout, "Certificate signature stored for %s.\n", d.SiteName.c_str());
    return kExitOk;
}

} // namespace

int PinCertificate(const TCommandLine& c) {
    TKeltroSite& site = FindSite(c.Site);
    // --ftps and --ssh each pin only that one thing; without either flag, the command pins
    // whatever the site uses.
    if (c.Ftps)
        return pinFtpsCertificate(c, site);
    if (c.Ssh)
        return PinSftpHostKey(c, site);
    // Whatever the site needs: the HTTPS certificate, then the SFTP host key.
    const TKeltroSiteDefinition& d = site.Definition();
    const bool sftp = DownloadsBySftp(d.SiteID);
    if (!d.UseSSL && !sftp)
        throw ECliUsage("site \"" + d.SiteName +
                        "\" does not use HTTPS (UseSSL is off) and does not download by SFTP");
    // HTTPS is tried first and SFTP still runs when HTTPS failed; std::max keeps the higher of the
    // two statuses.
    const int https = d.UseSSL ? pinHttpsCertificate(c, site) : kExitOk;
    if (!sftp)
        return https;
    return std::max(https, PinSftpHostKey(c, site));
}

int ListBackups(const TCommandLine& c) {
    TKeltroSite& site = FindSite(c.Site);
    TBackupAdministration administration(site.Definition().SiteID);
    try {
        // Refresh fills Backups(); if it throws EKTLayerException, the message is printed with the
        // site's secrets masked.
        administration.Refresh();
    } catch (const EKTLayerException& e) {
        PrintError(site.Definition().SiteName + ": " + MaskSecrets(e.what(), site.Definition()));
        return kExitSiteFailed;
    }
    const TKeltroBackupArray& backups = administration.Backups();
    // JSON prints an empty array when there are no backups. Only the table output reports an empty
    // list, and it still returns kExitOk.
    if (c.Json) {
        nlohmann::json list = nlohmann::json::array();
        for (const TKeltroBackupEntry& b : backups)
            list.push_back({{"id", b.id},
                            {"description", b.description},
                            {"backupstart", FormatDateTime(b.backupstart)},
                            {"type", b.type},
                            {"meta", b.meta},
                            {"profile", b.profile}});
        printJson(list);
        return kExitOk;
    }
    if (backups.empty()) {
        PrintError(site.Definition().SiteName + ": " + Translate("BUADMIN_ERR_NORECORDS"));
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    // The table shows type and meta as texts from TBackupAdministration, where JSON gives the raw
    // values.
    for (const TKeltroBackupEntry& b : backups)
        rows.push_back({std::to_string(b.id), b.description, FormatDateTime(b.backupstart),
                        TBackupAdministration::TypeText(b.type),
                        TBackupAdministration::MetaText(b.meta), std::to_string(b.profile)});
    PrintTable(stdout,
               {Translate("BUADMIN_BGLBL_ID"), Translate("BUADMIN_BGLBL_DESCRIPTION"),
                Translate("BUADMIN_BGLBL_BACKUPSTART"), Translate("BUADMIN_BGLBL_TYPE"),
                Translate("BUADMIN_BGLBL_META"), Translate("BUADMIN_BGLBL_PROFILE")},
               rows);
    return kExitOk;
}

namespace {

// Kind decides how storedForm checks a value being written and whether shownForm masks the value
// shown.
struct TKnownOption {
    const char* Key;
    const char* Default; // what the program's readers assume when it is not stored
    enum { Language, Flag, QueueSize, Seconds, Days, Address } Kind;
};

// The known options, listed in this order by options. Default is what a listing shows for an
// option that is not stored.
constexpr TKnownOption kOptions[] = {
    {"Language", "english", TKnownOption::Language},
    {"MinimizeTray", "0", TKnownOption::Flag},
    {"CloseToTray", "0", TKnownOption::Flag},
    {"BackupQueueSize", "2", TKnownOption::QueueSize},
    {"DownloadQueueSize", "2", TKnownOption::QueueSize},
    {"MaxBackupRunTime", "43200", TKnownOption::Seconds},
    {"StaleAfterDays", "7", TKnownOption::Days},
    {"HealthCheckURL", "", TKnownOption::Address},
    {"DesktopNotifications", "1", TKnownOption::Flag},
};

// The health-check address holds the secret the service knows the job by: listings show it
// masked, as the logs do.
std::string shownForm(const TKnownOption& option, const std::string& value) {
    // Only a non-blank health-check address is masked; a stored address that does not parse is
    // shown as **** rather than in the clear.
    if (option.Kind != TKnownOption::Address || Trim(value).empty())
        return value;
    try {
        return ParseHealthCheckURL(value).Masked;
    } catch (const EConvertError&) {
        return "****";
    }
}

// Keys match regardless of case, so stalafterdays finds StaleAfterDays.
const TKnownOption* findOption(const std::string& key) {
    for (const TKnownOption& option : kOptions)
        if (EqualsNoCase(option.Key, key))
            return &option;
    return nullptr;
}

// The value as the program stores it; raises ECliUsage when the program could not read it.
std::string storedForm(const TKnownOption& option, const std::string& value) {
    // Each kind normalizes as it checks: a flag is stored in BoolToStr's form, and numbers are
    // written back from the parsed int. StaleAfterDays=0 is refused because days start at 1.
    switch (option.Kind) {
    case TKnownOption::Flag: {
        bool flag = false;
        if (!TryStrToBool(value, flag))
            throw ECliUsage("invalid value for " + std::string(option.Key) + ": \"" + value +
                            "\" (true or false)");
        return BoolToStr(flag);
    }
    case TKnownOption::QueueSize: {
        int size = 0;
        if (!TryStrToInt(value, size) || size < 0 || size > 10000)
            throw ECliUsage("invalid value for " + std::string(option.Key) + ": \"" + value +
                            "\" (a whole number from 0 to 10000)");
        return std::to_string(size);
    }
    case TKnownOption::Seconds: {
        int seconds = 0;
        if (!TryStrToInt(value, seconds) || seconds < 0)
            throw ECliUsage("invalid value for " + std::string(option.Key) + ": \"" + value +
                            "\" (a number of seconds, 0 for no limit)");
        return std::to_string(seconds);
    }
    case TKnownOption::Days: {
        int days = 0;
        if (!TryStrToInt(value, days) || days < 1 || days > 3650)
            throw ECliUsage("invalid value for " + std::string(option.Key) + ": \"" + value +
                            "\" (a whole number of days from 1 to 3650)");
        return std::to_string(days);
    }
    case TKnownOption::Address: {
        // A blank address is stored as empty; otherwise the parsed Address is stored, not the text
        // as typed.
        if (Trim(value).empty())
            return {};
        try {
            return ParseHealthCheckURL(value).Address;
        } catch (const EConvertError& e) {
            // The message never quotes the address: it is a secret.
            throw ECliUsage("invalid value for " + std::string(option.Key) + ": " + e.what());
        }
    }
    case TKnownOption::Language: {
        // The language is a file stem: german must exist as german.ini in the languages folder. A
        // stem containing '/' is refused, so the name cannot point into another folder.
        const std::string stem(Trim(value));
        if (stem.empty() || stem.find('/') != std::string::npos ||
            !std::filesystem::is_regular_file(JTranslate::LanguagesFolder() + stem + ".ini"))
            throw ECliUsage("no language file \"" + stem + ".ini\" in " +
                            JTranslate::LanguagesFolder());
        return stem;
    }
    }
    return value;
}

} // namespace

int ReadOrWriteOptions(const TCommandLine& c) {
    TOptionsRegistry& options = TOptionsRegistry::Instance();
    // Without a key, every known option is printed, using its default when it is not stored and
    // masked as shownForm decides. Then every stored key that is not a known option is printed as
    // stored.
    if (!c.OptionKey) {
        for (const TKnownOption& option : kOptions)
            std::fprintf(stdout, "%s=%s\n", option.Key,
                         shownForm(option, options.ReadOption(option.Key, option.Default)).c_str());
        for (const auto& [key, value] : options.Pairs())
            if (!findOption(key))
                std::fprintf(stdout, "%s=%s\n", key.c_str(), value.c_str());
        return kExitOk;
    }
    const std::string& key = *c.OptionKey;
    const TKnownOption* known = findOption(key);
    // A key without a value is a read. A known option falls back to its default; any other key
    // must be stored under some case of its spelling, or it is an unknown option.
    if (!c.OptionValue) {
        if (known) {
            std::fprintf(stdout, "%s\n",
                         shownForm(*known, options.ReadOption(known->Key, known->Default)).c_str());
            return kExitOk;
        }
        for (const auto& [storedKey, value] : options.Pairs())
            if (EqualsNoCase(storedKey, key)) {
                std::fprintf(stdout, "%s\n", value.c_str());
                return kExitOk;
            }
        throw ECliUsage("unknown option: " + key);
    }
    // Only known options can be written, under kOptions' spelling whatever case was typed, and
    // Save keeps the change.
    if (!known)
        throw ECliUsage("unknown option: " + key);
    options.WriteOption(known->Key, storedForm(*known, *c.OptionValue));
    options.Save();
    return kExitOk;
}

} // namespace tlv::cli
