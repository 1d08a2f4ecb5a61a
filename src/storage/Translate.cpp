/*
 * Keeps one process-wide catalogue of user-visible texts, read from ".ini" language files and
 * looked up by key. Instance creates the object under g_instanceMutex and fills it with Reload
 * before storing it. Reload builds a new map from scratch, while LoadLanguage copies the current
 * snapshot and merges one more file over it; both go through MergeLanguageFile and then swap the
 * new map in with publish under m_mutex. Lookup holds only a shared pointer to whichever map was
 * current, so a swap during a lookup cannot disturb it.
 */
#include "storage/Translate.h"

#include "core/Exceptions.h"
#include "core/Text.h"
#include "storage/Options.h"
#include "storage/Paths.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tlv {

namespace {
// Guards only the creation and release of g_instance; the object's own state is guarded by its
// m_mutex.
std::mutex g_instanceMutex;
std::unique_ptr<JTranslate> g_instance;

// For example, "german" becomes LanguagesFolder() + "german.ini".
std::string languageFile(const std::string& stem) {
    return JTranslate::LanguagesFolder() + stem + ".ini";
}
} // namespace

JTranslate& JTranslate::Instance() {
    std::lock_guard lock(g_instanceMutex);
    if (!g_instance) {
        // The catalogue is filled before it is stored, so no caller gets an empty one; if Reload
        // throws, g_instance stays null and the next call tries again.
        auto catalogue = std::make_unique<JTranslate>();
        catalogue->Reload();
        g_instance = std::move(catalogue);
    }
    return *g_instance;
}

void JTranslate::Release() {
    std::lock_guard lock(g_instanceMutex);
    // A reference obtained earlier from Instance must not be used after this call, because it
    // refers to the destroyed object.
    g_instance.reset();
}

std::string JTranslate::LanguagesFolder() {
    // A copy of the program with language files of its own (portable, or run from the build
    // folder) keeps to them; an installed program finds them in the shared data folder, found
    // from its own folder so that the installation may move.
    const std::string beside = ProgramFolder() + "/languages/";
    // The error_code overload reports a failure as "not a directory" instead of throwing.
    std::error_code ec;
    if (fs::is_directory(beside, ec))
        return beside;
    const fs::path installed =
        (fs::path(ProgramFolder()) / TOLVANE_LANGUAGES_FROM_PROGRAM).lexically_normal();
    if (fs::is_directory(installed, ec))
        return installed.generic_string() + "/";
    // When neither folder exists, the path beside the program is still returned, so the later file
    // checks simply find nothing.
    return beside;
}

void MergeLanguageFile(const std::string& path,
                       std::unordered_map<std::string, std::string>& catalogue) {
    // Binary mode keeps any '\r', which is removed by hand, so files with CRLF line ends read the
    // same on every platform.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EInOutError("Cannot read the language file \"" + path +
                          "\" : " + std::strerror(errno));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        std::string_view entry = std::string_view(line).substr(start);
        // A line whose first non-blank character is '#' or ';' is a comment.
        if (Trim(entry).empty() || entry.front() == '#' || entry.front() == ';')
            continue;
        // The line is split at the first '=', so "K=a=b" stores key "k" with the value "a=b"; a
        // line without '=' is ignored.
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        // insert_or_assign lets a later line, or a later file, replace an earlier text for the
        // same key.
        catalogue.insert_or_assign(ToLowerAscii(entry.substr(0, eq)),
                                   std::string(entry.substr(eq + 1)));
    }
    // bad() reports a real read error; reaching the end of the file sets only eof and fail.
    if (in.bad())
        throw EInOutError("Cannot read the language file \"" + path + "\"");
}

std::shared_ptr<const JTranslate::Catalogue> JTranslate::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_catalogue;
}

void JTranslate::publish(std::shared_ptr<const Catalogue> catalogue, bool englishExists) {
    std::lock_guard lock(m_mutex);
    m_catalogue = std::move(catalogue);
    m_englishExists = englishExists;
}

bool JTranslate::EnglishFileExists() const {
    std::lock_guard lock(m_mutex);
    return m_englishExists;
}

void JTranslate::Reload() {
    std::error_code ec;
    const bool englishExists = fs::exists(languageFile("english"), ec);
    auto catalogue = std::make_shared<Catalogue>();
    if (englishExists)
        MergeLanguageFile(languageFile("english"), *catalogue);
    const std::string language = TOptionsRegistry::Instance().ReadOption("Language", "english");
    TOptionsRegistry::Release();
    // English has already been merged; a missing file for the chosen language leaves the English
    // texts alone.
    if (language != "english" && fs::exists(languageFile(language), ec))
        MergeLanguageFile(languageFile(language), *catalogue);
    // The whole map is replaced, so texts merged by earlier LoadLanguage calls are dropped.
    publish(std::move(catalogue), englishExists);
}

void JTranslate::LoadLanguage(const std::string& stem) {
    std::error_code ec;
    const std::string file = languageFile(stem);
    if (!fs::exists(file, ec))
        return;
    // Merging over a copy keeps the texts of every key that the new file does not mention.
    auto catalogue = std::make_shared<Catalogue>(*snapshot());
    MergeLanguageFile(file, *catalogue);
    publish(std::move(catalogue), EnglishFileExists());
}

std::string JTranslate::Lookup(std::string_view key) const {
    auto catalogue = snapshot();
    auto it = catalogue->find(ToLowerAscii(key));
    // An empty value falls back to the key as well, so a line "OK=" makes the lookup return "OK".
    if (it == catalogue->end() || it->second.empty())
        return std::string(key);
    return it->second;
}

std::string Translate(std::string_view key) { return JTranslate::Instance().Lookup(key); }

} // namespace tlv
