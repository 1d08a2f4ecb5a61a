/*
 * Keeps the program's options as an in-memory list of key/value pairs, read from the [Options]
 * table on the first Instance call and written back only by Save. ReadOption and WriteOption touch
 * only the list; keys match without letter case, and the DBVersion row is never loaded or stored.
 */
#include "storage/Options.h"

#include "core/Convert.h"
#include "core/Text.h"
#include "storage/DatabaseConnection.h"

#include <algorithm>
#include <memory>

namespace tlv {

namespace {
std::unique_ptr<TOptionsRegistry> g_options;
}

// Load runs before the pointer is set, so a failing read leaves no registry and the next call
// tries again.
TOptionsRegistry& TOptionsRegistry::Instance() {
    if (!g_options) {
        auto options = std::make_unique<TOptionsRegistry>();
        options->Load();
        g_options = std::move(options);
    }
    return *g_options;
}

// The next Instance call loads the options afresh from the database.
void TOptionsRegistry::Release() { g_options.reset(); }

bool TOptionsRegistry::Exists() { return g_options != nullptr; }

std::string TOptionsRegistry::ReadOption(const std::string& key,
                                         const std::string& fallback) const {
    for (const auto& [name, value] : m_pairs)
        if (EqualsNoCase(name, key))
            return value;
    return fallback;
}

// Erasing every case-insensitive match first keeps one pair per key; the new pair goes to the end
// of the list.
void TOptionsRegistry::WriteOption(const std::string& key, const std::string& value) {
    std::erase_if(m_pairs, [&](const auto& pair) { return EqualsNoCase(pair.first, key); });
    m_pairs.emplace_back(key, value);
}

void TOptionsRegistry::Load() {
    // Read aside, so that a failing read (a database locked beyond the busy time-out) leaves
    // the values as they were.
    TOptionsRegistry loaded;
    auto query = DatabaseConnection().Query("SELECT * FROM [Options]");
    while (query.Next()) {
        std::string key = query.FieldAsText("Key");
        if (key != "DBVersion")
            loaded.WriteOption(key, query.FieldAsText("Value"));
    }
    m_pairs = std::move(loaded.m_pairs);
}

void TOptionsRegistry::Save() {
    // With nothing loaded or written, the table is left untouched.
    if (m_pairs.empty())
        return;
    TSQLiteDatabase& db = DatabaseConnection();
    db.InTransaction([&] {
        for (const auto& [key, value] : m_pairs) {
            // The schema version belongs to the database layer, whatever a caller wrote.
            if (key == "DBVersion")
                continue;
            db.ExecSQL("DELETE FROM [Options] WHERE [Key] = ?", {SQLText(key)});
            db.ExecSQL("INSERT INTO [Options] ([Key], [Value]) VALUES (?, ?)",
                       {SQLText(key), SQLText(value)});
        }
    });
}

// The fallback is text and goes through the same conversion as a stored value.
bool ReadBoolOption(const std::string& key, const std::string& fallback) {
    return StrToBool(TOptionsRegistry::Instance().ReadOption(key, fallback));
}

int ReadIntOption(const std::string& key, const std::string& fallback) {
    return StrToInt(TOptionsRegistry::Instance().ReadOption(key, fallback));
}

} // namespace tlv
