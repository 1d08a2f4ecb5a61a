// The retention rule: how it reads and which copies it keeps (days, weeks, months and years of
// local time), and pruning through the real file system and a real database file: only the
// files a dropped copy's record names go, and only while they are what was downloaded.

#include "common/Sandbox.h"
#include "core/Exceptions.h"
#include "core/Text.h"
#include "core/UnixTime.h"
#include "model/RetentionRule.h"
#include "sites/Retention.h"
#include "storage/DatabaseConnection.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tlv {
namespace {

// Runs the test in the time zone `tz` (a POSIX rule, so no zone files are needed) and restores
// the one before.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

int64_t utc(int year, int month, int day, int hour, int minute = 0) {
    std::tm f{};
    f.tm_year = year - 1900;
    f.tm_mon = month - 1;
    f.tm_mday = day;
    f.tm_hour = hour;
    f.tm_min = minute;
    return static_cast<int64_t>(timegm(&f));
}

// ---- Reading and writing a rule ----------------------------------------------------------------

TEST(RetentionRule, ReadsTheFormsUsersTypeAndWritesItsOwn) {
    struct Case {
        const char* text;
        TRetentionRule rule;
        const char* formatted;
    } cases[] = {
        {"", {}, ""},
        {"   ", {}, ""},
        {"last=0", {}, ""},
        {"last=5", {5, 0, 0, 0, 0}, "last=5"},
        {"daily=7 weekly=4", {0, 7, 4, 0, 0}, "daily=7 weekly=4"},
        {"yearly=2,monthly=12, weekly=4 ,daily=7  last=3",
         {3, 7, 4, 12, 2},
         "last=3 daily=7 weekly=4 monthly=12 yearly=2"},
        {"Daily = 7  WEEKLY= 4", {0, 7, 4, 0, 0}, "daily=7 weekly=4"},
        {"keep-daily=7 --keep-last=2 keep_monthly=1", {2, 7, 0, 1, 0}, "last=2 daily=7 monthly=1"},
        {"daily=10000", {0, 10000, 0, 0, 0}, "daily=10000"},
        {"monthly=007", {0, 0, 0, 7, 0}, "monthly=7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TRetentionRule rule = ParseRetentionRule(c.text);
        EXPECT_EQ(rule, c.rule);
        EXPECT_EQ(FormatRetentionRule(rule), c.formatted);
        EXPECT_EQ(ParseRetentionRule(FormatRetentionRule(rule)), rule);
        EXPECT_EQ(rule.KeepsEverything(), std::string(c.formatted).empty());
    }
}

TEST(RetentionRule, RefusesBadFormsNamingTheSettingAndThePart) {
    const char* cases[] = {
        "daily=-1",
        "daily=10001",
        "daily=99999999999",
        "daily=x",
        "daily=",
        "daily",
        "=3",
        "hourly=3",
        "keep-within=2d",
        "daily=7 daily=8",
        "daily=0x10",
        "daily=1.5",
        "daily=+3",
        "last=2 weekly=four",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            ParseRetentionRule(text);
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with("Retention: \"")) << message;
            // The part that did not read is quoted (the whole text for a one-part rule).
            const std::string last(Split(text, ' ').back());
            EXPECT_NE(message.find(last), std::string::npos) << message;
        }
    }
}

// ---- Which copies a rule keeps -----------------------------------------------------------------

// Copies on fixed dates, their ids out of time order so that the order is the rule's doing.
std::vector<TRetentionCandidate> calendarCopies() {
    return {
        {9, utc(2023, 12, 31, 12)},                           // Sunday: ISO week 52 of 2023
        {1, utc(2024, 1, 1, 10)},                             // Monday: week 1 of 2024
        {2, utc(2024, 1, 15, 9)},   {3, utc(2024, 2, 10, 8)}, // Saturday
        {4, utc(2024, 2, 11, 20)},                            // Sunday: same week as the Saturday
        {6, utc(2024, 2, 12, 18)},                            // Monday evening: a new week
        {5, utc(2024, 2, 12, 7)},                             // the same Monday, earlier
        {7, utc(2024, 2, 13, 6)},   {8, utc(2025, 3, 1, 12)},
    };
}

TEST(RetentionRule, KeepsWhatEachCountAndTheirUnionSelect) {
    const TimeZone zone("UTC0");
    using Ids = std::vector<int64_t>;
    struct Case {
        const char* rule;
        Ids kept; // newest first
    } cases[] = {
        {"", {8, 7, 6, 5, 4, 3, 2, 1, 9}},
        {"last=3", {8, 7, 6}},
        {"last=100", {8, 7, 6, 5, 4, 3, 2, 1, 9}},
        // The newest copy of each of the last 4 days that have copies: 5 shares 6's day.
        {"daily=4", {8, 7, 6, 4}},
        {"daily=1", {8}},
        // Weeks start on Monday: Sunday 11 Feb belongs with Saturday 10 Feb, 31 Dec 2023 is
        // not in the week of 1 Jan 2024.
        {"weekly=3", {8, 7, 4}},
        {"weekly=10", {8, 7, 4, 2, 1, 9}},
        {"monthly=3", {8, 7, 2}},
        {"yearly=3", {8, 7, 9}},
        {"last=1 weekly=2 monthly=3", {8, 7, 2}},
        {"last=2 yearly=5", {8, 7, 9}},
        {"daily=2 monthly=4", {8, 7, 2, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(SelectCopiesToKeep(ParseRetentionRule(c.rule), calendarCopies()), c.kept);
    }
}

TEST(RetentionRule, TheNewestCopyIsAlwaysKept) {
    const TimeZone zone("UTC0");
    EXPECT_EQ(SelectCopiesToKeep({1, 0, 0, 0, 0}, {{4, utc(2024, 5, 1, 1)}}),
              std::vector<int64_t>{4});
    EXPECT_TRUE(SelectCopiesToKeep({1, 0, 0, 0, 0}, {}).empty());
    // Two copies of the same second: the later record is the newer one.
    EXPECT_EQ(SelectCopiesToKeep({1, 0, 0, 0, 0}, {{12, 500}, {13, 500}, {11, 400}}),
              std::vector<int64_t>{13});
}

TEST(RetentionRule, DaysAreThoseOfLocalTime) {
    // 12:00 and 20:00 UTC on 12 Feb: one day in UTC, two days ten hours east of it.
    const std::vector<TRetentionCandidate> copies = {{1, utc(2024, 2, 12, 12)},
                                                     {2, utc(2024, 2, 12, 20)}};
    {
        const TimeZone zone("UTC0");
        EXPECT_EQ(SelectCopiesToKeep({0, 2, 0, 0, 0}, copies), std::vector<int64_t>{2});
    }
    {
        const TimeZone zone("EST-10");
        EXPECT_EQ(SelectCopiesToKeep({0, 2, 0, 0, 0}, copies), (std::vector<int64_t>{2, 1}));
    }
}

// ---- Pruning the files -------------------------------------------------------------------------

class Prune : public ::testing::Test {
protected:
    Prune() {
        CreateSchema(file);
        db = std::make_unique<TSQLiteDatabase>(file);
        fs::create_directories(folder);
    }

    static void writeBytes(const fs::path& path, size_t count, char fill = 'x') {
        std::ofstream(path, std::ios::binary) << std::string(count, fill);
    }

    // Writes the parts "<stem>.k01" ... "<stem>.kta" and the checksum list into `in` as a
    // download leaves them, and records the copy.
    TLocalCopy download(const std::string& stem, const std::vector<size_t>& sizes,
                        int64_t completedAt, const fs::path& in = {}) {
        TLocalCopy copy;
        copy.SiteID = kSite;
        copy.Folder = (in.empty() ? folder : in).generic_string();
        copy.CompletedAt = completedAt;
        std::string list;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string name =
                stem + (i + 1 == sizes.size() ? ".kta" : ".k0" + std::to_string(i + 1));
            writeBytes(fs::path(copy.Folder) / name, sizes[i]);
            const std::string hash(64, static_cast<char>('a' + i));
            copy.Parts.push_back({name, static_cast<int64_t>(sizes[i]), hash, "SHA-256"});
            list += hash + "  " + name + "\n";
        }
        copy.ArchiveName = copy.Parts.front().FileName;
        std::ofstream(fs::path(copy.Folder) / (copy.ArchiveName + ".sha256"), std::ios::binary)
            << list;
        copy.CopyID = RecordLocalCopy(*db, copy);
        return copy;
    }

    std::vector<int64_t> recordedIDs() {
        std::vector<int64_t> ids;
        for (const TLocalCopy& copy : LocalCopiesOfSite(*db, kSite))
            ids.push_back(copy.CopyID);
        return ids;
    }

    // Every file below the sandbox's download folder with its size.
    std::map<std::string, uintmax_t> filesOnDisk() const {
        std::map<std::string, uintmax_t> files;
        for (const auto& entry : fs::recursive_directory_iterator(sandbox.Path("downloads")))
            if (entry.is_regular_file())
                files[fs::relative(entry.path(), sandbox.Path("downloads")).generic_string()] =
                    entry.file_size();
        return files;
    }

    static std::vector<int64_t> idsOf(const std::vector<TLocalCopy>& copies) {
        std::vector<int64_t> ids;
        for (const TLocalCopy& copy : copies)
            ids.push_back(copy.CopyID);
        return ids;
    }

    static constexpr int32_t kSite = 3;
    static constexpr int64_t kDay = 86400;
    const int64_t now = utc(2024, 6, 10, 12);

    test::Sandbox sandbox;
    std::string file = sandbox.Path("records.sqlite").string();
    std::unique_ptr<TSQLiteDatabase> db;
    fs::path folder = sandbox.Path("downloads/site");
};

TEST_F(Prune, RemovesTheDroppedCopiesFilesAndRecordsAndNothingElse) {
    const TLocalCopy oldest = download("a", {1000, 2000}, now - 3 * kDay);
    const TLocalCopy older = download("b", {300}, now - 2 * kDay);
    const TLocalCopy newest = download("c", {400, 500, 600}, now - kDay);
    // Files Tolvane did not write, some with names like those of a copy.
    writeBytes(folder / "notes.txt", 10);
    writeBytes(folder / "a.kta.bak", 2000);
    writeBytes(folder / "a.k01.sha256.old", 20);
    writeBytes(folder / "a.k02", 2000);
    const auto before = filesOnDisk();

    std::vector<std::string> log;
    auto toLog = [&](const std::string& line) { log.push_back(line); };
    const TPruneResult dry = PruneLocalCopies(*db, kSite, {1, 0, 0, 0, 0}, true, toLog);
    EXPECT_EQ(idsOf(dry.Kept), std::vector<int64_t>{newest.CopyID});
    EXPECT_EQ(idsOf(dry.Removed), (std::vector<int64_t>{older.CopyID, oldest.CopyID}));
    EXPECT_TRUE(dry.Problems.empty());
    EXPECT_EQ(filesOnDisk(), before);
    EXPECT_EQ(recordedIDs(), (std::vector<int64_t>{newest.CopyID, older.CopyID, oldest.CopyID}));
    EXPECT_TRUE(log.empty());

    const TPruneResult done = PruneLocalCopies(*db, kSite, {1, 0, 0, 0, 0}, false, toLog);
    EXPECT_EQ(idsOf(done.Kept), idsOf(dry.Kept));
    EXPECT_EQ(idsOf(done.Removed), idsOf(dry.Removed));
    EXPECT_TRUE(done.Problems.empty());
    EXPECT_EQ(recordedIDs(), std::vector<int64_t>{newest.CopyID});
    const std::map<std::string, uintmax_t> expected = {
        {"site/a.k02", 2000},   {"site/a.kta.bak", 2000},      {"site/a.k01.sha256.old", 20},
        {"site/notes.txt", 10}, {"site/c.k01", 400},           {"site/c.k02", 500},
        {"site/c.kta", 600},    {"site/c.k01.sha256", 3 * 72},
    };
    EXPECT_EQ(filesOnDisk(), expected);
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "Removed the local copy b.kta of " + FormatLocalTimestamp(older.CompletedAt) +
                      " (1 part, 300 B) by the retention rule",
                  "Removed the local copy a.k01 of " + FormatLocalTimestamp(oldest.CompletedAt) +
                      " (2 parts, 2.9 KB) by the retention rule"}));

    // Applied again, the rule finds nothing more to do.
    const TPruneResult again = PruneLocalCopies(*db, kSite, {1, 0, 0, 0, 0}, false, toLog);
    EXPECT_TRUE(again.Removed.empty());
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(Prune, KeepsBackFilesThatChangedOrThatAKeptCopyStillUses) {
    // A forged record pointing out of its folder, at a file of the right size.
    writeBytes(sandbox.Path("downloads/victim.kta"), 70);
    TLocalCopy forged;
    forged.SiteID = kSite;
    forged.ArchiveName = "../victim.kta";
    forged.Folder = folder.generic_string();
    forged.CompletedAt = now - 5 * kDay;
    forged.Parts = {{"../victim.kta", 70, std::string(64, 'a'), ""}};
    forged.CopyID = RecordLocalCopy(*db, forged);

    const TLocalCopy grown = download("a", {100, 50}, now - 4 * kDay);
    writeBytes(folder / "a.k01", 101); // edited by someone since: no longer ours
    const TLocalCopy relisted = download("b", {70}, now - 3 * kDay);
    fs::remove(folder / "b.kta");                         // already gone: fine
    std::ofstream(folder / "b.kta.sha256") << "edited\n"; // the list rewritten by hand
    // The same backup downloaded twice into the same folder: both records name the same files.
    const TLocalCopy first = download("s", {80}, now - 2 * kDay);
    const TLocalCopy second = download("s", {80}, now - kDay);

    std::vector<std::string> log;
    const TPruneResult result = PruneLocalCopies(
        *db, kSite, {1, 0, 0, 0, 0}, false, [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(idsOf(result.Kept), std::vector<int64_t>{second.CopyID});
    EXPECT_EQ(idsOf(result.Removed),
              (std::vector<int64_t>{first.CopyID, relisted.CopyID, grown.CopyID, forged.CopyID}));
    EXPECT_EQ(recordedIDs(), std::vector<int64_t>{second.CopyID});

    const std::map<std::string, uintmax_t> expected = {
        {"victim.kta", 70}, {"site/a.k01", 101},       {"site/b.kta.sha256", 7},
        {"site/s.kta", 80}, {"site/s.kta.sha256", 72},
    };
    EXPECT_EQ(filesOnDisk(), expected);

    const std::string site = folder.generic_string();
    ASSERT_EQ(result.Problems.size(), 4u);
    EXPECT_EQ(result.Problems[0], site + "/b.kta.sha256: kept, it is no longer the checksum list "
                                         "that was written");
    EXPECT_EQ(result.Problems[1], site + "/a.k01: kept, its size changed since it was "
                                         "downloaded (101 bytes, recorded 100)");
    for (const char* name : {"../victim.kta", "../victim.kta.sha256"})
        EXPECT_NE(std::find(result.Problems.begin(), result.Problems.end(),
                            site + ": kept \"" + name +
                                "\", the record does not name a file in the copy's folder"),
                  result.Problems.end())
            << name;
    // The problems are in the site's log too, beside each removal.
    for (const std::string& problem : result.Problems)
        EXPECT_NE(std::find(log.begin(), log.end(), "Retention rule: " + problem), log.end())
            << problem;
    EXPECT_EQ(log.size(), 4u + result.Problems.size());
}

TEST_F(Prune, TheSiteSettingHoldsTheRule) {
    EXPECT_EQ(SiteRetentionRule(*db, kSite), TRetentionRule{});
    WriteSiteSetting(*db, kSite, kRetentionSetting, "daily=7 weekly=4");
    EXPECT_EQ(SiteRetentionRule(*db, kSite), (TRetentionRule{0, 7, 4, 0, 0}));
    WriteSiteSetting(*db, kSite, kRetentionSetting, "daily=-7");
    EXPECT_THROW(
        {
            try {
                SiteRetentionRule(*db, kSite);
            } catch (const EConvertError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with("Retention: ")) << e.what();
                throw;
            }
        },
        EConvertError);
}

} // namespace
} // namespace tlv
