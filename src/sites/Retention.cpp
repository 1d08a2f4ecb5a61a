#include "sites/Retention.h"

#include "core/Text.h"
#include "core/UnixTime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace tlv {

namespace {

// A checksum list is a line per part; one far larger than that is not the list we wrote.
constexpr std::uintmax_t kMaxChecksumListBytes = 1 << 20;

// A file a copy's record names: a part with its recorded size, or the checksum list with the
// text the download wrote into it.
struct TCopyFile {
    std::string Name;
    std::optional<int64_t> Size;
    std::optional<std::string> Text;
};

std::vector<TCopyFile> filesOf(const TLocalCopy& copy) {
    std::vector<TCopyFile> files;
    std::string list;
    for (const TLocalCopyPart& part : copy.Parts) {
        files.push_back({part.FileName, part.Size, std::nullopt});
        list += part.SHA256 + "  " + part.FileName + "\n";
    }
    files.push_back({copy.ArchiveName + ".sha256", std::nullopt, std::move(list)});
    return files;
}

// A record's file name reaches the file system only when it names a file in the copy's own
// folder: a record is data, and data must not steer a removal anywhere else.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

using TFileIdentity = std::pair<dev_t, ino_t>;

// The files the kept copies still need. A backup downloaded twice into one folder has the same
// file names in both records: the older record's files are then the newer copy's files. Paths
// are compared as written and, for files present, by identity, so that a folder reached by two
// spellings (a link, "a/../a") does not hide the sharing.
struct TKeptFiles {
    std::set<std::string> Paths;
    std::set<TFileIdentity> Identities;

    bool Holds(const fs::path& path, const struct stat* info) const {
        return Paths.count(path.lexically_normal().generic_string()) > 0 ||
               (info && Identities.count({info->st_dev, info->st_ino}) > 0);
    }
};

TKeptFiles keptFilesOf(const std::vector<const TLocalCopy*>& kept) {
    TKeptFiles files;
    for (const TLocalCopy* copy : kept)
        for (const TCopyFile& file : filesOf(*copy)) {
            const fs::path path = fs::path(copy->Folder) / file.Name;
            files.Paths.insert(path.lexically_normal().generic_string());
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0)
                files.Identities.insert({info.st_dev, info.st_ino});
        }
    return files;
}

bool hasText(const fs::path& path, const std::string& expected) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size != expected.size() || size > kMaxChecksumListBytes)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string text(expected.size(), '\0');
    return in.read(text.data(), static_cast<std::streamsize>(text.size())) && text == expected;
}

enum class TFileOutcome { Removed, Gone, Shared, KeptBack, Failed };

// Removes one file of a dropped copy if it is still what the download wrote; a problem goes to
// `problems`. Dry, only decides.
TFileOutcome removeCopyFile(const TLocalCopy& copy, const TCopyFile& file, const TKeptFiles& kept,
                            bool dryRun, std::vector<std::string>& problems) {
    const fs::path folder(copy.Folder);
    if (!isPlainFileName(file.Name)) {
        problems.push_back(copy.Folder + ": kept \"" + file.Name +
                           "\", the record does not name a file in the copy's folder");
        return TFileOutcome::KeptBack;
    }
    if (!folder.is_absolute()) {
        problems.push_back(copy.Folder + "/" + file.Name +
                           ": kept, the copy's folder is not recorded as a full path");
        return TFileOutcome::KeptBack;
    }
    const fs::path path = folder / file.Name;
    const std::string shown = path.generic_string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return TFileOutcome::Gone;
        problems.push_back(shown + ": kept, it cannot be examined: " + std::strerror(errno));
        return TFileOutcome::Failed;
    }
    if (kept.Holds(path, &info))
        return TFileOutcome::Shared;
    if (!S_ISREG(info.st_mode)) {
        problems.push_back(shown + ": kept, it is no longer the plain file that was downloaded");
        return TFileOutcome::KeptBack;
    }
    if (file.Size && info.st_size != *file.Size) {
        problems.push_back(shown + ": kept, its size changed since it was downloaded (" +
                           std::to_string(info.st_size) + " bytes, recorded " +
                           std::to_string(*file.Size) + ")");
        return TFileOutcome::KeptBack;
    }
    if (file.Text && !hasText(path, *file.Text)) {
        problems.push_back(shown + ": kept, it is no longer the checksum list that was written");
        return TFileOutcome::KeptBack;
    }
    if (dryRun)
        return TFileOutcome::Removed;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return TFileOutcome::Gone;
        problems.push_back(shown + ": could not be removed: " + std::strerror(errno));
        return TFileOutcome::Failed;
    }
    return TFileOutcome::Removed;
}

std::string copyTitle(const TLocalCopy& copy) {
    return copy.ArchiveName + " of " + FormatLocalTimestamp(copy.CompletedAt) + " (" +
           std::to_string(copy.Parts.size()) + (copy.Parts.size() == 1 ? " part, " : " parts, ") +
           FormatBytes(static_cast<double>(copy.TotalSize())) + ")";
}

} // namespace

TRetentionRule SiteRetentionRule(TSQLiteDatabase& db, int32_t siteID) {
    return ParseRetentionRule(ReadSiteSetting(db, siteID, kRetentionSetting));
}

TPruneResult PruneLocalCopies(TSQLiteDatabase& db, int32_t siteID, const TRetentionRule& rule,
                              bool dryRun, const std::function<void(const std::string&)>& log) {
    auto say = [&](const std::string& line) {
        if (log)
            log(line);
    };
    std::vector<TLocalCopy> copies = LocalCopiesOfSite(db, siteID);
    std::vector<TRetentionCandidate> candidates;
    for (const TLocalCopy& copy : copies)
        candidates.push_back({copy.CopyID, copy.CompletedAt});
    const std::vector<int64_t> keptIDs = SelectCopiesToKeep(rule, std::move(candidates));

    TPruneResult result;
    std::vector<const TLocalCopy*> kept;
    std::vector<const TLocalCopy*> dropped;
    for (size_t i = 0; i < copies.size(); ++i) {
        // The newest copy (the first) stays even if the selection were ever to let it go.
        const bool keep =
            i == 0 || std::find(keptIDs.begin(), keptIDs.end(), copies[i].CopyID) != keptIDs.end();
        (keep ? kept : dropped).push_back(&copies[i]);
    }
    const TKeptFiles keptFiles = keptFilesOf(kept);

    for (const TLocalCopy* copy : dropped) {
        const size_t firstProblem = result.Problems.size();
        bool failed = false;
        for (const TCopyFile& file : filesOf(*copy))
            failed |= removeCopyFile(*copy, file, keptFiles, dryRun, result.Problems) ==
                      TFileOutcome::Failed;
        if (failed) {
            // Its record stays, so that the next prune tries again instead of leaving files
            // behind that nothing knows about.
            kept.push_back(copy);
        } else {
            if (!dryRun) {
                ForgetLocalCopy(db, copy->CopyID);
                say("Removed the local copy " + copyTitle(*copy) + " by the retention rule");
            }
            result.Removed.push_back(*copy);
        }
        if (!dryRun)
            for (size_t p = firstProblem; p < result.Problems.size(); ++p)
                say("Retention rule: " + result.Problems[p]);
    }

    std::sort(kept.begin(), kept.end(), [](const TLocalCopy* a, const TLocalCopy* b) {
        return a->CompletedAt != b->CompletedAt ? a->CompletedAt > b->CompletedAt
                                                : a->CopyID > b->CopyID;
    });
    for (const TLocalCopy* copy : kept)
        result.Kept.push_back(*copy);
    return result;
}

} // namespace tlv
