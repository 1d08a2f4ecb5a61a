/*
 * Tests for a single site: how its definition is stored in and read from the Sites table, the
 * range check on its numbers, its bounded log, loading, replacing its definition, and deleting it.
 * kSiteFields drives much of this. Its entries give each column's name and a pointer to the
 * matching member, and the tests walk it to check every field on its own. The fixture keeps the
 * database path so a test can open a second TSQLiteDatabase on the same file and play another
 * process. It also keeps a manager that owns every site the helpers create. storedText returns
 * SQLite's storage class together with the value, so the tests check the stored form and not just
 * a value that reads back equal.
 */
#include "common/Sandbox.h"
#include "model/SiteFieldTable.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/SQLite.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

namespace tlv {
namespace {

// A definition with every field away from its default.
TKeltroSiteDefinition sampleDefinition(const std::string& name) {
    // Every member differs from its default, so a field dropped, swapped or left unread in storage
    // shows as a mismatch. The password holds both kinds of quote.
    TKeltroSiteDefinition d;
    d.SiteName = name;
    d.URL = "www.example.com/index.php?option=com_keltro";
    d.Port = 8443;
    d.UseSSL = true;
    d.Username = "admin";
    d.Password = "p@ss'word\"";
    d.Profile = 3;
    d.CertificateSignature = "0a:1b:2c";
    d.FTPHost = "ftp.example.com";
    d.FTPUsername = "ftpuser";
    d.FTPPassword = "ftppass";
    d.FTPPort = 2121;
    d.FTPInitialDirectory = "/backups";
    d.DownloadWhenDone = true;
    d.DownloadLogOnFailure = true;
    d.DownloadDirectory = "Backups/" + name;
    d.BasicAuthentication = true;
    d.ProxyPassword = "proxypass";
    d.ProxyPort = 3128;
    d.ProxyServer = "proxy.example.com";
    d.ProxyUsername = "proxyuser";
    d.FPType = TFTPProxyType::NovellBorder;
    d.FPHost = "ftpproxy.example.com";
    d.FPUserName = "fpuser";
    d.FPPassword = "fppass";
    d.FPPort = 2100;
    d.ScheduleEnabled = true;
    d.ScheduleFrequency = TScheduleFrequency::Weekly;
    // The afternoon time and a day different from the month make the stored forms show their order
    // and their 12-hour clock.
    d.StartDate = TDateTime::EncodeDate(2010, 2, 3);
    d.StartTime = TDateTime::EncodeTime(14, 5, 0);
    d.LastBackup = TDateTime::Encode(2021, 11, 25, 21, 7, 3);
    d.FTPActiveMode = true;
    d.FTPKeepAlive = true;
    d.Throttling = 5;
    d.DownloadLeadTime = 30;
    d.DeleteAfterDownload = true;
    d.FTPUseSSL = true;
    return d;
}

void copyField(const TSiteField& field, const TKeltroSiteDefinition& from,
               TKeltroSiteDefinition& to) {
    // Member is a variant of pointers to members of differing types. The generic lambda copies the
    // one member the entry names, whatever its type.
    std::visit([&](auto member) { to.*member = from.*member; }, field.Member);
}

class SiteTest : public ::testing::Test {
protected:
    void SetUp() override { m_databasePath = m_box.UseDatabase(); }

    // A new site, stored and appended to the manager.
    TKeltroSite& storeSite(const TKeltroSiteDefinition& definition) {
        // The site is saved before it is added, so it already carries the id from its insert when
        // the manager takes ownership.
        auto site = std::make_unique<TKeltroSite>(m_manager);
        site->SetDefinition(definition);
        site->Save();
        return m_manager.Add(std::move(site));
    }

    TKeltroSite& loadSite(int32_t siteID) {
        // Loads into a new object, separate from any earlier site with the same id, so comparing
        // its definition tests what storage holds and not what memory holds.
        auto site = std::make_unique<TKeltroSite>(m_manager);
        site->LoadFromDatabase(siteID);
        return m_manager.Add(std::move(site));
    }

    // One column of one Sites row exactly as the file holds it.
    std::string storedText(int32_t siteID, const std::string& column) {
        // typeof yields SQLite's storage class, so "integer:1" and "text:1" compare unequal. A
        // NULL gives "null:", as the NULL test expects.
        auto row =
            DatabaseConnection().Query("SELECT typeof([" + column + "]) AS [Kind], [" + column +
                                           "] AS [Stored] FROM [Sites] "
                                           "WHERE [SiteID] = ?",
                                       {SQLInt(siteID)});
        EXPECT_TRUE(row.Next());
        return row.FieldAsText("Kind") + ":" + row.FieldAsText("Stored");
    }

    int siteRows() {
        auto query = DatabaseConnection().Query("SELECT COUNT(*) AS [Rows] FROM [Sites]");
        query.Next();
        return static_cast<int>(query.FieldAsInteger("Rows"));
    }

    test::Sandbox m_box;
    std::string m_databasePath;
    TKeltroSiteManager m_manager;
};

TEST_F(SiteTest, SavedSiteIsStoredInItsStoredFormsAndReadsBackEqual) {
    const TKeltroSiteDefinition definition = sampleDefinition("Example");
    // The first row in a fresh database, so the SiteID case below expects 1.
    const int32_t id = storeSite(definition).Definition().SiteID;
    ASSERT_GT(id, 0);

    struct Case {
        const char* column;
        const char* stored;
    };
    // Flags and numbers are stored as integers, and FPType as its enum number. ScheduleFrequency
    // is stored as a lowercase word. Dates are month/day/year text with times on a 12-hour clock,
    // and a time on its own carries the date 12/30/1899.
    const Case cases[] = {
        {"SiteID", "integer:1"},
        {"SiteName", "text:Example"},
        {"URL", "text:www.example.com/index.php?option=com_keltro"},
        {"Port", "integer:8443"},
        {"UseSSL", "integer:1"},
        {"Username", "text:admin"},
        {"Password", "text:p@ss'word\""},
        {"Profile", "integer:3"},
        {"CertificateSignature", "text:0a:1b:2c"},
        {"FTPHost", "text:ftp.example.com"},
        {"FTPUsername", "text:ftpuser"},
        {"FTPPassword", "text:ftppass"},
        {"FTPPort", "integer:2121"},
        {"FTPInitialDirectory", "text:/backups"},
        {"DownloadWhenDone", "integer:1"},
        {"DownloadLogOnFailure", "integer:1"},
        {"DownloadDirectory", "text:Backups/Example"},
        {"BasicAuthentication", "integer:1"},
        {"ProxyPassword", "text:proxypass"},
        {"ProxyPort", "integer:3128"},
        {"ProxyServer", "text:proxy.example.com"},
        {"ProxyUsername", "text:proxyuser"},
        {"FPType", "integer:7"},
        {"FPHost", "text:ftpproxy.example.com"},
        {"FPUserName", "text:fpuser"},
        {"FPPassword", "text:fppass"},
        {"FPPort", "integer:2100"},
        {"ScheduleEnabled", "integer:1"},
        {"ScheduleFrequency", "text:weekly"},
        {"StartDate", "text:2/3/2010"},
        {"StartTime", "text:12/30/1899 2:05:00 PM"},
        {"LastBackup", "text:11/25/2021 9:07:03 PM"},
        {"FTPActiveMode", "integer:1"},
        {"FTPKeepAlive", "integer:1"},
        {"Throttling", "integer:5"},
        {"DownloadLeadTime", "integer:30"},
        {"DeleteAfterDownload", "integer:1"},
        {"FTPUseSSL", "integer:1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storedText(id, c.column), c.stored) << c.column;
    // Every field of the table, in its order: a field added to the definition needs its case.
    ASSERT_EQ(std::size(cases), kSiteFields.size());
    // The names must match position by position, so the table's order is checked too.
    for (size_t i = 0; i < kSiteFields.size(); ++i)
        EXPECT_EQ(cases[i].column, kSiteFields[i].Name);

    // A full read-back must restore every field, with SiteID taken from the insert.
    TKeltroSiteDefinition expected = definition;
    expected.SiteID = id;
    EXPECT_EQ(loadSite(id).Definition(), expected);
}

// Each field on its own, every other one at its default: a field written to or read from
// another field's column shows, even where both hold the same kind of value.
TEST_F(SiteTest, EachFieldAloneComesBackFromItsOwnColumn) {
    const TKeltroSiteDefinition sample = sampleDefinition("Alone");
    // The table reaches every member: the sample leaves none at its default.
    TKeltroSiteDefinition copied;
    // Copying each entry from the sample in turn rebuilds the whole sample only if every member
    // has an entry in kSiteFields.
    for (const TSiteField& field : kSiteFields)
        copyField(field, sample, copied);
    EXPECT_EQ(copied, sample);

    for (const TSiteField& field : kSiteFields) {
        if (field.ReadOnly)
            continue;
        SCOPED_TRACE(field.Name);
        TKeltroSiteDefinition definition;
        copyField(field, sample, definition);
        // If the sample held this field at its default, a definition with the field alone would
        // prove nothing.
        ASSERT_NE(definition, TKeltroSiteDefinition{}) << "the sample leaves it at its default";
        const int32_t id = storeSite(definition).Definition().SiteID;
        definition.SiteID = id;
        EXPECT_EQ(loadSite(id).Definition(), definition);
    }
}

// A NULL in any column that may hold one reads as that field's value in a new definition.
TEST_F(SiteTest, EachNullColumnReadsAsTheDefault) {
    const TKeltroSiteDefinition sample = sampleDefinition("Nulls");
    std::vector<std::string> notNull;
    for (const TSiteField& field : kSiteFields) {
        SCOPED_TRACE(field.Name);
        // Each field gets a fresh row, so its NULL is read with every other column at its sample
        // value.
        const int32_t id = storeSite(sample).Definition().SiteID;
        try {
            // Columns that refuse NULL throw here. They are collected, and the list must be
            // exactly the four checked at the end.
            DatabaseConnection().ExecSQL("UPDATE [Sites] SET [" + std::string(field.Name) +
                                             "] = NULL WHERE [SiteID] = ?",
                                         {SQLInt(id)});
        } catch (const ESQLiteException&) {
            notNull.emplace_back(field.Name);
            continue;
        }
        ASSERT_EQ(storedText(id, std::string(field.Name)), "null:");
        TKeltroSiteDefinition expected = sample;
        expected.SiteID = id;
        // Expected is the sample with only this one field set back to its default.
        copyField(field, TKeltroSiteDefinition{}, expected);
        EXPECT_EQ(loadSite(id).Definition(), expected);
    }
    EXPECT_EQ(notNull, (std::vector<std::string>{"SiteID", "SiteName", "Port", "UseSSL"}));
}

// What a front end checks before it stores a definition: the first number outside its field's
// range, at either end.
TEST(SiteFieldRanges, TheFirstNumberOutsideItsRangeIsFound) {
    // FieldOutOfRange returns the first entry, in table order, whose value lies outside its range,
    // or null when there is none. In the last case FTPPort -1 and Throttling 1801 are both out,
    // and FTPPort is reported because it comes first in kSiteFields. Port 65535, FTPPort 0 and
    // Profile -5 are all accepted.
    struct Case {
        const char* expected; // null: every number is within its range
        void (*change)(TKeltroSiteDefinition&);
    };
    const Case cases[] = {
        {nullptr, [](TKeltroSiteDefinition&) {}},
        {nullptr, [](TKeltroSiteDefinition& d) { d.Profile = -5; }},
        {nullptr,
         [](TKeltroSiteDefinition& d) {
             d.FTPPort = 0;
             d.Port = 65535;
         }},
        {"Port", [](TKeltroSiteDefinition& d) { d.Port = 0; }},
        {"ProxyPort", [](TKeltroSiteDefinition& d) { d.ProxyPort = 65536; }},
        {"Throttling", [](TKeltroSiteDefinition& d) { d.Throttling = 1801; }},
        {"DownloadLeadTime", [](TKeltroSiteDefinition& d) { d.DownloadLeadTime = -1; }},
        {"FPType", [](TKeltroSiteDefinition& d) { d.FPType = static_cast<TFTPProxyType>(10); }},
        {"ScheduleFrequency",
         [](TKeltroSiteDefinition& d) {
             d.ScheduleFrequency = static_cast<TScheduleFrequency>(4);
         }},
        {"FTPPort",
         [](TKeltroSiteDefinition& d) {
             d.FTPPort = -1;
             d.Throttling = 1801;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected ? c.expected : "none");
        TKeltroSiteDefinition definition = sampleDefinition("Ranges");
        c.change(definition);
        const TSiteField* field = FieldOutOfRange(definition);
        if (c.expected == nullptr)
            EXPECT_EQ(field, nullptr) << field->Name;
        else
            EXPECT_EQ(field ? field->Name : "(none)", c.expected);
    }
}

TEST_F(SiteTest, FalseFlagsAreStoredAsZero) {
    // Stores a definition with only a name, showing the stored forms of the defaults: flags as 0,
    // the Daily frequency as "daily", and the default start date as "1/1/2000".
    TKeltroSiteDefinition definition;
    definition.SiteName = "Plain";
    const int32_t id = storeSite(definition).Definition().SiteID;
    EXPECT_EQ(storedText(id, "UseSSL"), "integer:0");
    EXPECT_EQ(storedText(id, "DeleteAfterDownload"), "integer:0");
    EXPECT_EQ(storedText(id, "ScheduleFrequency"), "text:daily");
    EXPECT_EQ(storedText(id, "StartDate"), "text:1/1/2000");
}

TEST_F(SiteTest, RowOfNullsLoadsAsDefaults) {
    // Every nullable column gets NULL. Port and UseSSL are left out, so the schema's defaults fill
    // them.
    DatabaseConnection().ExecSQL(
        "INSERT INTO [Sites] ([SiteName], [URL], [Username], [Password], [Profile], [FTPHost], "
        "[FTPUsername], [FTPPassword], [FTPPort], [FTPInitialDirectory], [DownloadWhenDone], "
        "[DownloadLogOnFailure], [DownloadDirectory], [CertificateSignature], "
        "[BasicAuthentication], [ProxyPassword], [ProxyPort], [ProxyServer], [ProxyUsername], "
        "[FPType], [FPHost], [FPUserName], [FPPassword], [FPPort], [ScheduleFrequency], "
        "[StartDate], [StartTime], [ScheduleEnabled], [LastBackup]) VALUES ('Bare', NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    const int32_t id = static_cast<int32_t>(DatabaseConnection().LastInsertRowID());

    TKeltroSiteDefinition expected;
    expected.SiteID = id;
    expected.SiteName = "Bare";
    expected.Port = 80; // the column's default; it cannot be NULL
    // UseSSL holds the schema's default, the text 'False', which reads as false.
    EXPECT_EQ(storedText(id, "UseSSL"), "text:False");
    EXPECT_EQ(loadSite(id).Definition(), expected);
}

TEST_F(SiteTest, StoredFormsAreReadAsWritten) {
    const int32_t id = storeSite(sampleDefinition("Forms")).Definition().SiteID;
    // Writes one raw value, then loads into a temporary site that the manager never holds and
    // returns its definition.
    auto setColumn = [&](const char* column, const TSQLParam& value) {
        DatabaseConnection().ExecSQL(std::string("UPDATE [Sites] SET [") + column +
                                         "] = ? WHERE [SiteID] = ?",
                                     {value, SQLInt(id)});
        TKeltroSite site(m_manager);
        site.LoadFromDatabase(id);
        return site.Definition();
    };

    // Matching is exact and case-sensitive. Only the four lowercase words map to their values, and
    // "Weekly", "YEARLY", "hourly" and the empty text all fall back to Daily.
    const std::pair<const char*, TScheduleFrequency> frequencies[] = {
        {"daily", TScheduleFrequency::Daily},     {"weekly", TScheduleFrequency::Weekly},
        {"monthly", TScheduleFrequency::Monthly}, {"yearly", TScheduleFrequency::Yearly},
        {"Weekly", TScheduleFrequency::Daily},    {"YEARLY", TScheduleFrequency::Daily},
        {"hourly", TScheduleFrequency::Daily},    {"", TScheduleFrequency::Daily},
    };
    for (const auto& [text, frequency] : frequencies)
        EXPECT_EQ(setColumn("ScheduleFrequency", SQLText(text)).ScheduleFrequency, frequency)
            << text;

    // Numbers 0 through 9 map to their types, and anything else reads as NoProxy. 259 is 256 + 3,
    // so it checks that the number is not cut down to a byte, which would give the valid 3.
    const std::pair<int64_t, TFTPProxyType> proxyTypes[] = {
        {0, TFTPProxyType::NoProxy},       {1, TFTPProxyType::UserSite},
        {9, TFTPProxyType::Custom},        {10, TFTPProxyType::NoProxy},
        {12, TFTPProxyType::NoProxy},      {-1, TFTPProxyType::NoProxy},
        {256 + 3, TFTPProxyType::NoProxy},
    };
    for (const auto& [number, type] : proxyTypes)
        EXPECT_EQ(setColumn("FPType", SQLInt(number)).FPType, type) << number;

    const TDateTime fallback = TDateTime::EncodeDate(2000, 1, 1);
    // Only month/day/year text with an optional 12-hour time is accepted. Day-first, ISO form,
    // month 13 and the empty text all read as 1/1/2000.
    const std::pair<const char*, TDateTime> dates[] = {
        {"2/3/2010", TDateTime::EncodeDate(2010, 2, 3)},
        {"12/30/1899 2:05:00 PM", TDateTime::EncodeTime(14, 5, 0)},
        {"11/25/2021 12:00:01 AM", TDateTime::Encode(2021, 11, 25, 0, 0, 1)},
        {"25.11.2021 21:07:03", fallback},
        {"2021-11-25", fallback},
        {"13/25/2021", fallback},
        {"", fallback},
    };
    for (const auto& [text, value] : dates)
        EXPECT_EQ(setColumn("LastBackup", SQLText(text)).LastBackup, value) << text;

    EXPECT_TRUE(setColumn("UseSSL", SQLInt(-1)).UseSSL) << "any non-zero number is true";
    // Text is converted to a number before the test, so "True" becomes 0 and reads as false.
    EXPECT_FALSE(setColumn("UseSSL", SQLText("True")).UseSSL) << "text converts to 0";
}

TEST_F(SiteTest, NumbersOutsideTheirRangeAreWrittenAsTheDefault) {
    // Enum values outside their ranges are written as the defaults: FPType 12 as 0 and frequency 7
    // as "daily".
    TKeltroSiteDefinition definition = sampleDefinition("Odd");
    definition.FPType = static_cast<TFTPProxyType>(12);
    definition.ScheduleFrequency = static_cast<TScheduleFrequency>(7);
    const int32_t id = storeSite(definition).Definition().SiteID;
    EXPECT_EQ(storedText(id, "FPType"), "integer:0");
    EXPECT_EQ(storedText(id, "ScheduleFrequency"), "text:daily");

    // With no WHERE clause this sets every row, and only one exists here. Reading 12 gives
    // NoProxy, so saving again writes 0.
    DatabaseConnection().ExecSQL("UPDATE [Sites] SET [FPType] = 12");
    TKeltroSite& loaded = loadSite(id);
    EXPECT_EQ(loaded.Definition().FPType, TFTPProxyType::NoProxy);
    loaded.Save();
    EXPECT_EQ(storedText(id, "FPType"), "integer:0");
}

TEST_F(SiteTest, FirstSaveInsertsAndLaterSavesUpdate) {
    TKeltroSite& first = storeSite(sampleDefinition("First"));
    // The new id is the row id of the insert just made on the shared connection.
    EXPECT_EQ(first.Definition().SiteID, DatabaseConnection().LastInsertRowID());
    TKeltroSite& second = storeSite(sampleDefinition("Second"));
    EXPECT_GT(second.Definition().SiteID, first.Definition().SiteID);
    EXPECT_EQ(siteRows(), 2);

    TKeltroSiteDefinition changed = first.Definition();
    changed.SiteName = "First, renamed";
    changed.UseSSL = false;
    first.SetDefinition(changed);
    // A site that already has an id is updated in place. The row count stays 2 and the other row
    // keeps its name.
    first.Save();
    EXPECT_EQ(siteRows(), 2);
    EXPECT_EQ(loadSite(changed.SiteID).Definition(), changed);
    EXPECT_EQ(storedText(second.Definition().SiteID, "SiteName"), "text:Second");
}

// Another process (here a second connection to the file) changed the row after we loaded it.
TEST_F(SiteTest, SaveWritesOnlyTheFieldsThisProcessChanged) {
    TKeltroSite& site = storeSite(sampleDefinition("Ours"));
    const int32_t id = site.Definition().SiteID;
    TKeltroSite& deleted = storeSite(sampleDefinition("Deleted"));
    {
        // A separate connection, closed at the end of the block. It changes Password, Throttling
        // and Port on our row and deletes the second site's row.
        TSQLiteDatabase other(m_databasePath);
        other.ExecSQL("UPDATE [Sites] SET [Password] = 'theirs', [Throttling] = 9, [Port] = 81 "
                      "WHERE [SiteID] = ?",
                      {SQLInt(id)});
        other.ExecSQL("DELETE FROM [Sites] WHERE [SiteID] = ?",
                      {SQLInt(deleted.Definition().SiteID)});
    }
    TKeltroSiteDefinition changed = site.Definition();
    changed.SiteName = "Ours, renamed";
    changed.Port = 8080; // changed by both: ours wins
    site.SetDefinition(changed);

    // Save and SaveAll must give the same result. The second pass re-saves with no new changes of
    // ours. Save writes only SiteName and Port, the fields this site changed since loading, and
    // then takes the row's other values into its definition. That is why Password "theirs" and
    // Throttling 9 survive and appear in site.Definition().
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "SaveAll" : "Save");
        if (all)
            m_manager.SaveAll();
        else
            site.Save();
        EXPECT_EQ(storedText(id, "SiteName"), "text:Ours, renamed");
        EXPECT_EQ(storedText(id, "Port"), "integer:8080");
        EXPECT_EQ(storedText(id, "Password"), "text:theirs");
        EXPECT_EQ(storedText(id, "Throttling"), "integer:9");
        // The site now shows the other process's changes too.
        EXPECT_EQ(site.Definition().Password, "theirs");
        EXPECT_EQ(site.Definition().Throttling, 9);
        // The deleted site is still in the manager, yet SaveAll does not insert its row again.
        EXPECT_EQ(siteRows(), 1) << "a row deleted meanwhile stays deleted";
    }
    // Saved values are no longer changes of ours: a later change by the other wins again.
    TSQLiteDatabase(m_databasePath).ExecSQL("UPDATE [Sites] SET [SiteName] = 'Renamed again'");
    site.Save();
    EXPECT_EQ(storedText(id, "SiteName"), "text:Renamed again");
}

// Save's memory of the row tells long values apart by their last character, and a definition
// put in place for another row replaces that row whole.
TEST_F(SiteTest, SaveMergesLongValuesAndWritesAnotherRowsDefinitionWhole) {
    TKeltroSiteDefinition definition = sampleDefinition("Long");
    // The URL is over 20000 characters, and the other connection appends a single "x" to it. Only
    // Username changed here, so Save must keep the other's URL even though the two values differ
    // only in their last character.
    definition.URL = "www.example.com/" + std::string(20000, 'u');
    definition.Username = std::string(200, 'n');
    const int32_t id = storeSite(definition).Definition().SiteID;
    TKeltroSite& site = loadSite(id);
    TSQLiteDatabase(m_databasePath)
        .ExecSQL("UPDATE [Sites] SET [URL] = ? WHERE [SiteID] = ?",
                 {SQLText(definition.URL + "x"), SQLInt(id)});
    TKeltroSiteDefinition changed = site.Definition();
    changed.Username += "y";
    site.SetDefinition(changed);
    site.Save();
    changed.URL += "x";
    EXPECT_EQ(site.Definition(), changed);
    EXPECT_EQ(loadSite(id).Definition(), changed);

    const int32_t otherID = storeSite(sampleDefinition("Other")).Definition().SiteID;
    // The other row's Throttling is set to 9, and the replacement carries that row's id. Saving
    // writes every field, so the row ends up exactly equal to the replacement, while the first row
    // keeps its merged values.
    TSQLiteDatabase(m_databasePath)
        .ExecSQL("UPDATE [Sites] SET [Throttling] = 9 WHERE [SiteID] = ?", {SQLInt(otherID)});
    TKeltroSiteDefinition replacement = sampleDefinition("Replacement");
    replacement.SiteID = otherID;
    site.SetDefinition(replacement);
    site.Save();
    EXPECT_EQ(loadSite(otherID).Definition(), replacement);
    EXPECT_EQ(loadSite(id).Definition(), changed);
}

TEST_F(SiteTest, TheLogKeepsItsNewestLinesAndSaysHowManyWentBefore) {
    TKeltroSite& site = storeSite(sampleDefinition("Chatty"));
    const size_t total = TKeltroSite::kMaxLogLines + 5;
    for (size_t i = 0; i < total; ++i)
        site.AddLogLine("line " + std::to_string(i));
    const auto& log = site.Log();
    ASSERT_EQ(log.size(), TKeltroSite::kMaxLogLines);
    EXPECT_EQ(site.LogLineCount(), total);
    EXPECT_EQ(site.LogDroppedLines(), 6u);
    auto message = [](const std::string& line) { return line.substr(line.find("] ") + 2); };
    EXPECT_EQ(message(log.front()), "... 6 earlier lines dropped");
    EXPECT_EQ(message(log[1]), "line 6");
    EXPECT_EQ(message(log.back()), "line " + std::to_string(total - 1));

    // The byte bound: three lines of 3 MiB hold two; a line beyond the bound is kept alone.
    site.ClearLog();
    // ClearLog resets the count as well as the lines.
    EXPECT_EQ(site.LogLineCount(), 0u);
    const std::string big(3 * 1024 * 1024, 'x');
    // Only two 3 MiB lines fit beside the marker, so the first is dropped and the marker says 1.
    // The line over the bound then drops both remaining big lines too, and the marker reaches 3.
    for (int i = 0; i < 3; ++i)
        site.AddLogLine(big);
    size_t bytes = 0;
    for (const std::string& line : log)
        bytes += line.size();
    EXPECT_LE(bytes, TKeltroSite::kMaxLogBytes);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(message(log.front()), "... 1 earlier lines dropped");
    site.AddLogLine(std::string(TKeltroSite::kMaxLogBytes + 1, 'y'));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(message(log.front()), "... 3 earlier lines dropped");
    EXPECT_EQ(log.back().back(), 'y');
}

TEST_F(SiteTest, LoadingAnUnknownIdRaisesAndChangesNothing) {
    TKeltroSite& site = storeSite(sampleDefinition("Kept"));
    const TKeltroSiteDefinition before = site.Definition();
    // A failed load throws before changing anything, so the definition compares equal to before.
    try {
        site.LoadFromDatabase(42);
        FAIL() << "no error";
    } catch (const ESiteIDNotFound& e) {
        EXPECT_STREQ(e.what(), "Site #42 not found");
    }
    EXPECT_EQ(site.Definition(), before);
}

TEST_F(SiteTest, LoadingResetsTheRunTimeState) {
    TKeltroSite& site = storeSite(sampleDefinition("Busy"));
    site.SetStatus(TSiteStatus::Downloading);
    // Loading puts the run-time status back to Idle even though the site was downloading.
    site.LoadFromDatabase(site.Definition().SiteID);
    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle);
}

TEST_F(SiteTest, DefinitionCanOnlyBeReplacedWhileNotBusy) {
    TKeltroSite& site = storeSite(sampleDefinition("Original"));
    const TKeltroSiteDefinition before = site.Definition();
    const TSiteStatus busy[] = {TSiteStatus::BackupRunning, TSiteStatus::Reserved,
                                TSiteStatus::Downloading, TSiteStatus::BackupQueued,
                                TSiteStatus::DownloadQueued};
    // Each busy status refuses the new definition and leaves both the definition and the status
    // unchanged.
    for (TSiteStatus status : busy) {
        site.SetStatus(status);
        try {
            site.SetDefinition(sampleDefinition("Replacement"));
            ADD_FAILURE() << "no error for status " << static_cast<int>(status);
        } catch (const EKTAlreadyRunning& e) {
            EXPECT_STREQ(e.what(), "Site already running");
        }
        EXPECT_EQ(site.Definition(), before);
        EXPECT_EQ(site.Metadata().Status, status);
    }

    // Failed is not busy. The replacement is taken whole, SiteID 77 included, the status becomes
    // Idle, and nothing is written to storage.
    site.SetStatus(TSiteStatus::Failed);
    TKeltroSiteDefinition replacement = sampleDefinition("Replacement");
    replacement.SiteID = 77;
    site.SetDefinition(replacement);
    EXPECT_EQ(site.Definition(), replacement) << "SiteID included";
    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle);
    EXPECT_EQ(storedText(before.SiteID, "SiteName"), "text:Original") << "not saved";
}

TEST_F(SiteTest, DeletingAStoredSiteRemovesItsRowAndReleasesIt) {
    storeSite(sampleDefinition("One"));
    TKeltroSite& doomed = storeSite(sampleDefinition("Two"));
    storeSite(sampleDefinition("Three"));
    const int32_t id = doomed.Definition().SiteID;
    // Delete removes the row and releases the site from the manager, so `doomed` is not touched
    // afterwards and "Three" moves to index 1.
    doomed.Delete();
    EXPECT_EQ(siteRows(), 2);
    EXPECT_EQ(m_manager.Count(), 2);
    EXPECT_THROW(m_manager.IndexOfID(id), EKTSiteIDNotFound);
    EXPECT_EQ(m_manager.Items(1).Definition().SiteName, "Three");
}

TEST_F(SiteTest, DeletingANeverSavedSiteRunsNoStatement) {
    // This site is added with SiteID 0 and never saved, so Delete only releases it from the
    // manager.
    auto site = std::make_unique<TKeltroSite>(m_manager);
    site->SetDefinition(sampleDefinition("Unsaved"));
    m_manager.Add(std::move(site)).Delete();
    EXPECT_EQ(m_manager.Count(), 0);
    // Not even a connection was opened: the file was never created.
    EXPECT_FALSE(std::filesystem::exists(m_databasePath));
}

} // namespace
} // namespace tlv
