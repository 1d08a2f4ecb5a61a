/*
 * Builds the command-line grammar with CLI11 and binds each option directly to a field of
 * TCommandLine, so after parsing the caller reads only `c`. ParseCommandLine returns nullopt when
 * the named command should run, or else the exit status to end with: CLI11's own for help,
 * kExitUsage for any parse error or a missing site selection. Whether the FTP port or the options
 * KEY and VALUE were given is known only to CLI11, so those facts are copied into `c` after
 * parsing.
 */
#include "cli/CommandLine.h"

#include "cli/CliSupport.h"

#include <CLI/CLI.hpp>
#include <cstdio>

namespace tlv::cli {

namespace {

// Printed after every usage error, so a mistyped command still shows the list of commands without
// the full help.
const char* const kShortUsage =
    "Usage: tolvane-cli [--db FILE] [--json] COMMAND ...\n"
    "Commands: sites, show, add, set, delete, pin, backup, backups, download, run, options,\n"
    "          verify, prune, status, history\n"
    "Run 'tolvane-cli --help' or 'tolvane-cli COMMAND --help' for details.\n";

// Returns kExitUsage, so callers can return its result directly.
int usageError(const std::string& message) {
    PrintError(message);
    std::fputs(kShortUsage, stderr);
    return kExitUsage;
}

} // namespace

std::optional<int> ParseCommandLine(int argc, char** argv, TCommandLine& c) {
    CLI::App app{"Backs up the sites of Tolvane's site list from a terminal: the same sites, "
                 "database and engine as the desktop program.\n"
                 "Exit status: 0 all work succeeded, 1 a site failed, 2 usage error, 3 database "
                 "or set-up error.",
                 "tolvane-cli"};
    // Exactly one subcommand: none, or two, is a parse error and ends as a usage error.
    app.require_subcommand(1, 1);
    // Options the subcommand does not know pass up to the top level, so --db and --json may also
    // follow the command name.
    app.fallthrough();
    app.add_option("--db", c.Database,
                   "Use this database file (created with the schema when missing)")
        ->type_name("FILE");
    app.add_flag("--json", c.Json,
                 "Print one JSON document for sites, show, backups and the result of backup and "
                 "download");

    app.add_subcommand("sites", "List the sites: id, name, status, last backup, schedule");

    auto* show = app.add_subcommand("show", "Show every field of a site (passwords as ****)");
    // required(): leaving SITE out fails the parse with a usage error.
    show->add_option("SITE", c.Site, "Site id or exact name")->required();

    auto* add = app.add_subcommand(
        "add", "Add a site: checks its address and login first (unless --no-probe) and prints "
               "the new id");
    TAddArguments& a = c.Add;
    add->add_option("--name", a.Name, "The site's name")->required();
    add->add_option("--url", a.URL, "The site's address, http://... or https://...")->required();
    add->add_option("--user", a.User, "User name for the site's remote backup API")->required();
    add->add_option("--password", a.Password, "Password for the site's remote backup API")
        ->required();
    add->add_option("--ftp-host", a.FTPHost,
                    "FTP or SFTP server holding the backup archives (host name)");
    // The option is kept to learn after parsing whether a port was given. The range check turns 0
    // or 65536 into a usage error during parsing.
    auto* ftpPort = add->add_option("--ftp-port", a.FTPPort,
                                    "FTP or SFTP port (default 21, 990 over TLS, 22 for SFTP)")
                        ->check(CLI::Range(1, 65535));
    add->add_option("--ftp-user", a.FTPUser, "FTP or SFTP user name");
    add->add_option("--ftp-password", a.FTPPassword,
                    "FTP or SFTP password (over SFTP also tried after the key and the agent)");
    add->add_option("--ftp-dir", a.FTPDirectory, "Folder on the FTP server holding the archives");
    add->add_option("--download-dir", a.DownloadDirectory,
                    "Local folder for downloaded archives (default: the current folder when an "
                    "FTP host is given)")
        ->type_name("DIR");
    // Bound independently of --protocol; no exclusion between the two is declared here.
    add->add_flag("--ftp-tls", a.FTPTLS, "FTP over implicit TLS (as --protocol ftps)");
    add->add_option("--protocol", a.Protocol,
                    "How downloads reach the server: ftp, ftps (FTP over implicit TLS) or sftp "
                    "(default ftp)")
        ->type_name("PROTOCOL");
    add->add_option("--ssh-key", a.SSHKey, "SFTP: log in with this private key file")
        ->type_name("FILE");
    add->add_option("--ssh-passphrase", a.SSHPassphrase,
                    "SFTP: the passphrase that opens the key of --ssh-key");
    add->add_flag("--ssh-agent", a.SSHAgent,
                  "SFTP: log in with the keys of the ssh-agent that SSH_AUTH_SOCK names");
    add->add_flag("--delete-after-download", a.DeleteAfterDownload,
                  "Delete each archive part on the server once downloaded");
    add->add_flag("--no-probe", a.NoProbe, "Store the site without checking it");

    auto* set = app.add_subcommand("set", "Change fields of a site by their names, e.g. "
                                          "Throttling=2, and its settings Retention, "
                                          "StaleAfterDays, HealthCheckURL, FTPSCertificateCheck "
                                          "(verify or accept), FTPSPublicKeyPin, "
                                          "DownloadProtocol (ftp, ftps or sftp), SSHKeyFile, "
                                          "SSHKeyPassphrase, SSHUseAgent (1 or 0) and SSHHostKey "
                                          "(empty: default)");
    set->add_option("SITE", c.Site, "Site id or exact name")->required();
    // Collects every remaining positional argument into Assignments; the text is not split here.
    set->add_option("FIELD=VALUE", c.Assignments, "Field assignments")->required();

    auto* del = app.add_subcommand("delete", "Delete a site");
    del->add_option("SITE", c.Site, "Site id or exact name")->required();

    auto* pin = app.add_subcommand(
        "pin", "Fetch what the site's servers identify themselves by, show it, and trust it "
               "when confirmed: the HTTPS certificate of a site with an https:// address, then "
               "the host key of the SFTP server a site downloads from; with --ftps the FTP "
               "server's certificate, with --ssh the SFTP host key only");
    pin->add_option("SITE", c.Site, "Site id or exact name")->required();
    pin->add_flag("--yes", c.Yes, "Trust the certificate or key without asking");
    // Kept so that --ssh can exclude it; giving both flags fails the parse.
    auto* pinFtps = pin->add_flag("--ftps", c.Ftps,
                                  "The FTP server's certificate (FTP over implicit TLS): trust "
                                  "its public key for the site's downloads");
    pin->add_flag("--ssh", c.Ssh,
                  "The SFTP server's host key: trust its SHA-256 fingerprint for the site's "
                  "downloads")
        ->excludes(pinFtps);

    auto* backup = app.add_subcommand(
        "backup", "Back up sites (downloads follow as each site is set) and wait until done");
    auto* backupSites = backup->add_option("SITE", c.Sites, "Site ids or exact names");
    // Only the clash of SITE and --all is declared; giving neither is checked after parsing.
    backup->add_flag("--all", c.AllSites, "Back up every site")->excludes(backupSites);

    auto* backups = app.add_subcommand("backups", "List the backup records a site holds");
    backups->add_option("SITE", c.Site, "Site id or exact name")->required();

    auto* download =
        app.add_subcommand("download", "Download an older backup of a site and wait until done");
    download->add_option("SITE", c.Site, "Site id or exact name")->required();
    download->add_option("BACKUP_ID", c.BackupID, "The backup's id (see backups)")->required();

    // Has no options of its own; only its name reaches `c`.
    app.add_subcommand("run", "Run the scheduler until SIGINT or SIGTERM");

    auto* verify = app.add_subcommand(
        "verify", "Check the recorded local copies of sites against their checksums, reading "
                  "every file again; exit status 1 when a file is missing or changed");
    auto* verifySites = verify->add_option("SITE", c.Sites, "Site ids or exact names");
    verify->add_flag("--all", c.AllSites, "Check every site's copies")->excludes(verifySites);

    auto* prune = app.add_subcommand(
        "prune", "Remove the local copies a site's retention rule no longer keeps");
    auto* pruneSites = prune->add_option("SITE", c.Sites, "Site ids or exact names");
    prune->add_flag("--all", c.AllSites, "Prune every site's copies")->excludes(pruneSites);
    prune->add_flag("--dry-run", c.DryRun, "Only show what would be removed");

    auto* status = app.add_subcommand(
        "status", "Show each site's last verified copy, its age and the last run's outcome; exit "
                  "status 1 when a site is stale or its last run failed");
    // Unlike backup, verify and prune, status accepts no SITE and means every site then.
    status->add_option("SITE", c.Sites, "Site ids or exact names (default: every site)");
    status->add_option("--prometheus", c.PrometheusFile,
                       "Also write the figures as a node_exporter text-file metrics file")
        ->type_name("FILE");

    auto* history = app.add_subcommand("history", "List a site's backup and download runs");
    history->add_option("SITE", c.Site, "Site id or exact name")->required();

    auto* options = app.add_subcommand("options", "Read or write program options");
    // Locals rather than fields: OptionKey and OptionValue are set only when the argument appeared
    // on the line, so an empty VALUE that was given differs from no VALUE at all.
    std::string key, value;
    auto* keyOption = options->add_option(
        "KEY", key,
        "Option name: Language, MinimizeTray, CloseToTray, BackupQueueSize, DownloadQueueSize, "
        "MaxBackupRunTime (seconds, 0 for no limit), StaleAfterDays (1-3650), HealthCheckURL "
        "(shown masked; empty for none), DesktopNotifications");
    auto* valueOption = options->add_option("VALUE", value, "New value");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as a ParseError whose exit code is 0; app.exit prints the help and
        // its status becomes the program's.
        if (e.get_exit_code() == 0)
            return app.exit(e); // help
        return usageError(e.what());
    }
    // Read after parsing, when the count reflects this command line.
    a.FTPPortGiven = ftpPort->count() > 0;
    if (keyOption->count() > 0)
        c.OptionKey = key;
    if (valueOption->count() > 0)
        c.OptionValue = value;
    // require_subcommand(1, 1) means exactly one subcommand was parsed, so front() always exists
    // here.
    c.Command = app.get_subcommands().front()->get_name();
    // CLI11 expresses that two options exclude each other but not that one of them is needed, so
    // this is checked by hand: "tolvane-cli backup" alone ends with "backup needs SITE... or
    // --all" and status 2.
    if ((c.Command == "backup" || c.Command == "verify" || c.Command == "prune") &&
        c.Sites.empty() && !c.AllSites)
        return usageError(c.Command + " needs SITE... or --all");
    // Nothing ended the program: the caller runs c.Command.
    return std::nullopt;
}

} // namespace tlv::cli
