#include "sites/KeltroSite.h"

#include "download/FTPThread.h"
#include "model/SiteFieldTable.h"
#include "remote/BackupThread.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace tlv {

namespace {

const std::string kSelectSite = "SELECT * FROM [Sites] WHERE [SiteID] = ?";

constexpr std::string_view kInsertSiteSQL =
    "INSERT INTO [Sites] ([SiteName], [URL], [Port], [UseSSL], [UserName], [Password], "
    "[Profile], [FTPHost], [FTPUsername], [FTPPassword], [FTPPort], [FTPInitialDirectory], "
    "[DownloadWhenDone], [DownloadLogOnFailure], [DownloadDirectory], [CertificateSignature], "
    "[BasicAuthentication], [ProxyPassword], [ProxyPort], [ProxyServer], [ProxyUsername], "
    "[FPType], [FPHost], [FPUserName], [FPPassword], [FPPort], [ScheduleFrequency], "
    "[StartDate], [StartTime], [ScheduleEnabled], [LastBackup], [FTPActiveMode], "
    "[FTPKeepAlive], [Throttling], [DownloadLeadTime], [DeleteAfterDownload],[FTPUseSSL]) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpdateSiteSQL =
    "UPDATE [Sites] SET [SiteName] = ?, [URL] = ?, [Port] = ?, [UseSSL] = ?, [UserName] = ?, "
    "[Password] = ?, [Profile] = ?, [FTPHost] = ?, [FTPUsername] = ?, [FTPPassword] = ?, "
    "[FTPPort] = ?, [FTPInitialDirectory] = ?, [DownloadWhenDone] = ?, "
    "[DownloadLogOnFailure] = ?, [DownloadDirectory] = ?, [CertificateSignature] = ?, "
    "[BasicAuthentication] = ?, [ProxyPassword] = ?, [ProxyPort] = ?, [ProxyServer] = ?, "
    "[ProxyUsername] = ?, [FPType] = ?, [FPHost] = ?, [FPUserName] = ?, [FPPassword] = ?, "
    "[FPPort] = ?, [ScheduleFrequency] = ?, [StartDate] = ?, [StartTime] = ?, "
    "[ScheduleEnabled] = ?, [LastBackup] = ?, [FTPActiveMode] = ?, [FTPKeepAlive] = ?, "
    "[Throttling] = ?, [DownloadLeadTime] = ?, [DeleteAfterDownload] = ?,[FTPUseSSL] = ?WHERE "
    "[SiteID] = ?";

const std::string kDeleteSite = "DELETE FROM [Sites] WHERE [SiteID] = ?";

const std::string kLastBackupUpdate = "UPDATE [Sites] SET [LastBackup] = ?  WHERE [SiteID] = ?";

// A statement that writes a site, with the parameter each field of kSiteFields binds to.
struct TSiteStatement {
    std::string_view SQL;
    std::array<int, kSiteFields.size()> Positions; // -1: the statement does not take the field
    size_t Parameters = 0;
};

// Reads the binding off the statement's own column names, in the order of its parameters, so
// that it cannot drift from the text: a column the field table does not know, a column named
// twice, or a count of names other than the count of parameters fails the build.
consteval TSiteStatement siteStatement(std::string_view sql) {
    TSiteStatement statement{sql, {}, 0};
    statement.Positions.fill(-1);
    // The first name in brackets is the table's.
    for (size_t open = sql.find('[', sql.find(']')); open != std::string_view::npos;
         open = sql.find('[', open + 1)) {
        const size_t close = sql.find(']', open);
        const size_t field = SiteFieldIndex(sql.substr(open + 1, close - open - 1));
        if (field == kSiteFields.size() || statement.Positions[field] != -1)
            throw "a column that is not a site field, or one named twice";
        statement.Positions[field] = static_cast<int>(statement.Parameters++);
    }
    if (static_cast<size_t>(std::count(sql.begin(), sql.end(), '?')) != statement.Parameters)
        throw "a column without its parameter";
    return statement;
}

constexpr TSiteStatement kInsertSite = siteStatement(kInsertSiteSQL);
constexpr TSiteStatement kUpdateSite = siteStatement(kUpdateSiteSQL);
// The INSERT stores every field but SiteID, which SQLite gives; the UPDATE also names the row.
static_assert(kInsertSite.Parameters == kSiteFields.size() - 1 &&
              kInsertSite.Positions[SiteFieldIndex("SiteID")] == -1);
static_assert(kUpdateSite.Parameters == kSiteFields.size());

// Every field in its stored form, in the order of kSiteFields.
using TStoredForms = std::array<TStoredValue, kSiteFields.size()>;

TStoredForms storedForms(const TKeltroSiteDefinition& d) {
    TStoredForms forms;
    for (size_t i = 0; i < kSiteFields.size(); ++i)
        forms[i] = StoredValue(kSiteFields[i], d);
    return forms;
}

// A site's stored forms packed into one text, each behind its length in 7-bit groups, numbers
// in decimal: two packs are equal exactly when every field is, and a site keeps its row this way
// at a third of the memory a second definition takes.
std::string packedForms(const TStoredForms& forms) {
    std::string packed;
    auto append = [&](std::string_view piece) {
        size_t length = piece.size();
        for (; length >= 0x80; length >>= 7)
            packed += static_cast<char>(0x80 | (length & 0x7f));
        packed += static_cast<char>(length);
        packed += piece;
    };
    for (const TStoredValue& value : forms) {
        if (const auto* number = std::get_if<int64_t>(&value))
            append(std::to_string(*number));
        else
            append(std::get<std::string>(value));
    }
    // Kept for the site's life: the room doubling growth left over would be a third of it.
    packed.shrink_to_fit();
    return packed;
}

// Takes the next piece off the front of a packed text.
std::string_view nextPiece(std::string_view& packed) {
    size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(packed.front());
        packed.remove_prefix(1);
        length |= static_cast<size_t>(byte & 0x7f) << shift;
        if (byte < 0x80)
            break;
    }
    const std::string_view piece = packed.substr(0, length);
    packed.remove_prefix(length);
    return piece;
}

// The SiteID of a pack, which leads it; empty for an empty pack.
std::string_view packedSiteID(std::string_view packed) {
    static_assert(SiteFieldIndex("SiteID") == 0);
    return packed.empty() ? packed : nextPiece(packed);
}

TStoredForms unpackedForms(std::string_view packed) {
    TStoredForms forms;
    for (size_t i = 0; i < kSiteFields.size(); ++i) {
        const std::string_view piece = nextPiece(packed);
        if (kSiteFields[i].StoredAsText()) {
            forms[i] = std::string(piece);
        } else {
            int64_t number = 0;
            std::from_chars(piece.data(), piece.data() + piece.size(), number);
            forms[i] = number;
        }
    }
    return forms;
}

void execute(TSQLiteDatabase& db, const TSiteStatement& statement, const TStoredForms& forms) {
    std::array<TSQLParam, kSiteFields.size()> parameters;
    for (size_t i = 0; i < kSiteFields.size(); ++i)
        if (const int position = statement.Positions[i]; position >= 0)
            parameters[static_cast<size_t>(position)] =
                std::visit([](const auto& value) -> TSQLParam { return value; }, forms[i]);
    db.ExecSQL(std::string(statement.SQL), std::span(parameters).first(statement.Parameters));
}

TKeltroSiteDefinition readDefinition(const TSQLiteQuery& row) {
    TKeltroSiteDefinition d;
    for (const TSiteField& field : kSiteFields) {
        const std::string column(field.Name);
        if (field.StoredAsText())
            SetStoredValue(field, d, row.FieldAsText(column));
        else
            SetStoredValue(field, d, row.FieldAsInteger(column));
    }
    return d;
}

} // namespace

TKeltroSite::TKeltroSite(TKeltroSiteManager& manager) : m_manager(manager) {}

void TKeltroSite::LoadFromDatabase(int32_t siteID) {
    auto row = DatabaseConnection().Query(kSelectSite, {SQLInt(siteID)});
    if (!row.Next())
        throw ESiteIDNotFound(siteID);
    m_definition = readDefinition(row);
    m_stored = packedForms(storedForms(m_definition));
    m_metadata = TKeltroSiteMetadata{};
    NotifyObservers();
}

void TKeltroSite::Save() {
    TSQLiteDatabase& db = DatabaseConnection();
    TKeltroSiteDefinition saved;
    if (db.TransactionOpen())
        saved = writeRow(db);
    else
        db.InWriteTransaction([&] { saved = writeRow(db); });
    adoptSaved(saved);
}

void TKeltroSite::adoptSaved(const TKeltroSiteDefinition& saved) {
    // A new id, or another process's changes merged in.
    const bool changed = saved != m_definition;
    m_definition = saved;
    m_stored = packedForms(storedForms(saved));
    if (changed)
        NotifyObservers();
}

TKeltroSiteDefinition TKeltroSite::writeRow(TSQLiteDatabase& db) const {
    const TStoredForms ours = storedForms(m_definition);
    if (m_definition.SiteID <= 0) {
        execute(db, kInsertSite, ours);
        TKeltroSiteDefinition inserted = m_definition;
        inserted.SiteID = static_cast<int32_t>(db.LastInsertRowID());
        return inserted;
    }
    // Another process (a second tolvane-cli, the desktop program) may have changed the row
    // since we loaded it. Only the fields this process changed are ours to write; the others
    // keep what the row holds now, or that process's change would be undone.
    TKeltroSiteDefinition current;
    {
        auto row = db.Query(kSelectSite, {SQLInt(m_definition.SiteID)});
        if (!row.Next())
            return m_definition; // deleted meanwhile: not brought back
        current = readDefinition(row);
    }
    const TStoredForms theirs = storedForms(current);
    const std::string theirsPacked = packedForms(theirs);
    // A definition put in place for another row (SetDefinition copies SiteID too), or one never
    // read from a row, is ours as a whole.
    if (theirsPacked == m_stored || packedSiteID(m_stored) != packedSiteID(theirsPacked)) {
        execute(db, kUpdateSite, ours);
        return m_definition;
    }
    const TStoredForms base = unpackedForms(m_stored);
    // SiteID is the same in all three, so it comes through as it is.
    TStoredForms merged = ours;
    for (size_t i = 0; i < merged.size(); ++i)
        if (ours[i] == base[i])
            merged[i] = theirs[i];
    execute(db, kUpdateSite, merged);
    auto row = db.Query(kSelectSite, {SQLInt(m_definition.SiteID)});
    row.Next();
    return readDefinition(row);
}

void TKeltroSite::recordLastBackup() {
    m_definition.LastBackup = TDateTime::Now();
    DatabaseConnection().ExecSQL(
        kLastBackupUpdate,
        {SQLText(m_definition.LastBackup.ToUSGeneralString()), SQLInt(m_definition.SiteID)});
    // Stored now, so no longer a change for Save to write. When the write failed it still is,
    // and the next Save stores it.
    if (!m_stored.empty()) {
        constexpr size_t kLastBackup = SiteFieldIndex("LastBackup");
        TStoredForms stored = unpackedForms(m_stored);
        stored[kLastBackup] = StoredValue(kSiteFields[kLastBackup], m_definition);
        m_stored = packedForms(stored);
    }
}

void TKeltroSite::Delete() {
    if (m_definition.SiteID > 0) {
        TSQLiteDatabase& db = DatabaseConnection();
        auto remove = [&] {
            db.ExecSQL(kDeleteSite, {SQLInt(m_definition.SiteID)});
            DeleteSiteRecords(db, m_definition.SiteID);
        };
        if (db.TransactionOpen())
            remove();
        else
            db.InWriteTransaction(remove);
    }
    // Announces the removal and releases this site: nothing may touch a member after this line.
    m_manager.Remove(*this);
}

void TKeltroSite::SetDefinition(const TKeltroSiteDefinition& definition) {
    if (!IsNotBusy())
        throw EKTAlreadyRunning();
    m_definition = definition;
    m_metadata.Status = TSiteStatus::Idle;
    m_metadata.Response.IsFinished = false;
    NotifyObservers();
}

void TKeltroSite::AddObserver(ISiteObserver& observer) {
    if (std::find(m_observers.begin(), m_observers.end(), &observer) == m_observers.end())
        m_observers.push_back(&observer);
}

void TKeltroSite::RemoveObserver(ISiteObserver& observer) {
    std::erase(m_observers, &observer);
}

void TKeltroSite::NotifyObservers() {
    tellObservers([this](ISiteObserver& observer) { observer.SiteChanged(*this); });
}

} // namespace tlv
