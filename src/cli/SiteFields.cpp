/*
 * Reads and writes the fields of a site definition by name for the command line. Each TSiteField
 * holds, in its Member variant, a pointer to one member of TKeltroSiteDefinition. FieldJson and
 * SetField dispatch on that pointer's type with one lambda per member type, so reading formats
 * each value and writing parses it by type. SetField checks each single value as it is typed, and
 * ValidateDefinition then checks the whole definition (its ranges and its required texts) before
 * it is stored.
 */
#include "cli/SiteFields.h"

#include "cli/CliSupport.h"
#include "core/Convert.h"
#include "core/Text.h"
#include "storage/Paths.h"
#include "storage/Translate.h"

#include <filesystem>
#include <limits>
#include <variant>

namespace tlv::cli {

using Def = TKeltroSiteDefinition;

namespace {

// Merges the lambdas below into one visitor, so std::visit calls the lambda whose parameter
// matches the pointer-to-member type held in field.Member; a member type without a lambda fails to
// compile.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Never returns, so in every caller the failing branch skips the assignment after it and the
// definition keeps its old value.
[[noreturn]] void badValue(const TSiteField& field, const std::string& text,
                           const std::string& expected) {
    throw ECliUsage("invalid value for " + std::string(field.Name) + ": \"" + text + "\" (" +
                    expected + ")");
}

std::string rangeText(const TSiteField& field) {
    // A Max equal to the int32 maximum means there is no upper bound, so a field allowed from 1
    // upward reads "1 to any".
    return std::to_string(field.Min) + " to " +
           (field.Max == std::numeric_limits<int32_t>::max() ? std::string("any")
                                                             : std::to_string(field.Max));
}

} // namespace

const TSiteField& FindSiteField(std::string_view name) {
    if (const TSiteField* field = SiteFieldByName(name))
        return *field;
    throw ECliUsage("unknown field: " + std::string(name));
}

nlohmann::json FieldJson(const TSiteField& field, const Def& d) {
    return std::visit(
        Overloaded{
            [&](std::string Def::*m) -> nlohmann::json {
                // An empty secret is shown as empty rather than masked, so the output still tells
                // a set secret from an unset one.
                return field.Secret && !(d.*m).empty() ? std::string("****") : d.*m;
            },
            [&](int32_t Def::*m) -> nlohmann::json { return d.*m; },
            [&](bool Def::*m) -> nlohmann::json { return d.*m; },
            [&](TDateTime Def::*m) -> nlohmann::json { return FormatDateTime(d.*m); },
            [&](TScheduleFrequency Def::*m) -> nlohmann::json {
                return std::string(ScheduleFrequencyText(d.*m));
            },
            [&](TFTPProxyType Def::*m) -> nlohmann::json { return static_cast<int>(d.*m); },
        },
        field.Member);
}

std::string FieldText(const TSiteField& field, const Def& d) {
    const nlohmann::json value = FieldJson(field, d);
    // Strings come back bare, without JSON quotes; other values use their JSON text, so 5 gives
    // "5" and true gives "true".
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

void ValidateDefinition(const Def& d) {
    // The range check runs first, so a definition that fails several checks reports the
    // out-of-range number.
    if (const TSiteField* field = FieldOutOfRange(d))
        badValue(*field, std::to_string(*FieldNumber(*field, d)), rangeText(*field));
    if (Trim(d.SiteName).empty())
        throw ECliUsage(Translate("ERR_NS_NONAMEGIVEN"));
    if (Trim(d.URL).empty())
        throw ECliUsage("the site needs a URL");
    if (d.FTPHost.find("://") != std::string::npos)
        throw ECliUsage(Translate("ERR_NS_DONTUSEFTPPROTOCOL"));
}

std::string DownloadFolderFromCommandLine(const std::string& folder) {
    if (Trim(folder).empty())
        return {};
    // A relative path resolves against the current folder; lexically_normal removes "." and ".."
    // steps, and generic_string gives forward slashes.
    std::string absolute = std::filesystem::absolute(folder).lexically_normal().generic_string();
    // Drops a trailing slash, such as the one lexically_normal keeps after "dir/", but leaves a
    // lone "/" as it is.
    if (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    return StoredFolderPath(absolute);
}

void SetField(const TSiteField& field, Def& d, const std::string& text) {
    if (field.ReadOnly)
        throw ECliUsage(std::string(field.Name) + " cannot be changed");
    std::visit(Overloaded{
                   [&](std::string Def::*m) {
                       // Folder fields go through DownloadFolderFromCommandLine, so a blank folder
                       // is stored as an empty string.
                       d.*m = field.Folder ? DownloadFolderFromCommandLine(text) : text;
                   },
                   [&](int32_t Def::*m) {
                       int value = 0;
                       if (!TryStrToInt(text, value))
                           badValue(field, text, "a whole number");
                       // The value is parsed and range-checked before it is assigned, so a failure
                       // leaves the member unchanged.
                       if (!InRange(field, value))
                           badValue(field, text, rangeText(field));
                       d.*m = value;
                   },
                   [&](bool Def::*m) {
                       bool value = false;
                       if (!TryStrToBool(text, value))
                           badValue(field, text, "true or false");
                       d.*m = value;
                   },
                   [&](TDateTime Def::*m) {
                       TDateTime value;
                       if (!ParseDateTime(text, value))
                           badValue(field, text, "YYYY-MM-DD, YYYY-MM-DD hh:mm[:ss] or hh:mm[:ss]");
                       d.*m = value;
                   },
                   [&](TScheduleFrequency Def::*m) {
                       // Accepts either a name, compared trimmed and without regard to letter
                       // case, or the entry's index as a number: "2" selects index 2.
                       for (size_t i = 0; i < kScheduleFrequencyTexts.size(); ++i) {
                           int number = -1;
                           if (EqualsNoCase(Trim(text), kScheduleFrequencyTexts[i]) ||
                               (TryStrToInt(text, number) && number == static_cast<int>(i))) {
                               d.*m = static_cast<TScheduleFrequency>(i);
                               return;
                           }
                       }
                       // Reached only when no name and no index matched.
                       badValue(field, text, "daily, weekly, monthly or yearly");
                   },
                   [&](TFTPProxyType Def::*m) {
                       int value = 0;
                       if (!TryStrToInt(text, value) || !InRange(field, value))
                           badValue(field, text, rangeText(field));
                       d.*m = static_cast<TFTPProxyType>(value);
                   },
               },
               field.Member);
}

} // namespace tlv::cli
