#pragma once

#include "core/Text.h"
#include "model/SiteDefinition.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tlv {

// How a field's value stands in its Sites column.
enum class TStoredForm : uint8_t {
    Text,      // the text itself
    Integer,   // the number
    Flag,      // 1 or 0; on reading, any non-zero number is true
    ProxyType, // the number; outside 1 to 9 it becomes 0, on reading and on writing
    Frequency, // "daily", "weekly", "monthly", "yearly"; any other text reads as daily
    DateTime,  // the United States English general form; a text that does not read gives
               // DefaultSiteDate()
};

// The field's member of the definition. The alternatives stand in the order of TStoredForm:
// a member's type decides its stored form, so the two cannot disagree.
using TSiteFieldMember =
    std::variant<std::string TKeltroSiteDefinition::*, int32_t TKeltroSiteDefinition::*,
                 bool TKeltroSiteDefinition::*, TFTPProxyType TKeltroSiteDefinition::*,
                 TScheduleFrequency TKeltroSiteDefinition::*, TDateTime TKeltroSiteDefinition::*>;

// A value as its column holds it: a number or a text.
using TStoredValue = std::variant<int64_t, std::string>;

// One field of the site definition: what storage needs to write and read it, and what a front
// end needs to show and check it.
struct TSiteField {
    std::string_view Name; // the field's name, which is also its column's
    TSiteFieldMember Member;
    bool Secret = false;   // a password: front ends never show it
    bool ReadOnly = false; // SiteID: the database gives it
    bool Folder = false;   // a local folder
    // What a user may enter for a number (Integer, ProxyType and Frequency fields). Ports go up
    // to what TCP allows.
    int32_t Min = std::numeric_limits<int32_t>::min();
    int32_t Max = std::numeric_limits<int32_t>::max();

    constexpr TStoredForm Form() const { return static_cast<TStoredForm>(Member.index()); }
    constexpr bool StoredAsText() const {
        const TStoredForm form = Form();
        return form == TStoredForm::Text || form == TStoredForm::Frequency ||
               form == TStoredForm::DateTime;
    }
};

// Every field, in the definition's declared order: the statements that write a site, the row
// reader, the command line's show and set, and the site editor all go by this table. A field's
// name is spelled once, so that it cannot name another field's member.
#define TLV_SITE_FIELD(field, ...)                                                                 \
    { .Name = #field, .Member = &Def::field __VA_OPT__(, ) __VA_ARGS__ }
inline constexpr auto kSiteFields = [] {
    using Def = TKeltroSiteDefinition;
    constexpr int32_t kMaxPort = 65535;
    return std::to_array<TSiteField>({
        TLV_SITE_FIELD(SiteID, .ReadOnly = true),
        TLV_SITE_FIELD(SiteName),
        TLV_SITE_FIELD(URL),
        TLV_SITE_FIELD(Port, .Min = 1, .Max = kMaxPort),
        TLV_SITE_FIELD(UseSSL),
        TLV_SITE_FIELD(Username),
        TLV_SITE_FIELD(Password, .Secret = true),
        TLV_SITE_FIELD(Profile),
        TLV_SITE_FIELD(CertificateSignature),
        TLV_SITE_FIELD(FTPHost),
        TLV_SITE_FIELD(FTPUsername),
        TLV_SITE_FIELD(FTPPassword, .Secret = true),
        TLV_SITE_FIELD(FTPPort, .Min = 0, .Max = kMaxPort),
        TLV_SITE_FIELD(FTPInitialDirectory),
        TLV_SITE_FIELD(DownloadWhenDone),
        TLV_SITE_FIELD(DownloadLogOnFailure),
        TLV_SITE_FIELD(DownloadDirectory, .Folder = true),
        TLV_SITE_FIELD(BasicAuthentication),
        TLV_SITE_FIELD(ProxyPassword, .Secret = true),
        TLV_SITE_FIELD(ProxyPort, .Min = 0, .Max = kMaxPort),
        TLV_SITE_FIELD(ProxyServer),
        TLV_SITE_FIELD(ProxyUsername),
        TLV_SITE_FIELD(FPType, .Min = 0, .Max = 9),
        TLV_SITE_FIELD(FPHost),
        TLV_SITE_FIELD(FPUserName),
        TLV_SITE_FIELD(FPPassword, .Secret = true),
        TLV_SITE_FIELD(FPPort, .Min = 0, .Max = kMaxPort),
        TLV_SITE_FIELD(ScheduleEnabled),
        TLV_SITE_FIELD(ScheduleFrequency, .Min = 0, .Max = 3),
        TLV_SITE_FIELD(StartDate),
        TLV_SITE_FIELD(StartTime),
        TLV_SITE_FIELD(LastBackup),
        TLV_SITE_FIELD(FTPActiveMode),
        TLV_SITE_FIELD(FTPKeepAlive),
        TLV_SITE_FIELD(Throttling, .Min = 0, .Max = 1800),
        TLV_SITE_FIELD(DownloadLeadTime, .Min = 0, .Max = 3600),
        TLV_SITE_FIELD(DeleteAfterDownload),
        TLV_SITE_FIELD(FTPUseSSL),
    });
}();
#undef TLV_SITE_FIELD

static_assert(std::ranges::all_of(kSiteFields,
                                  [](const TSiteField& field) {
                                      return !field.Secret || field.Form() == TStoredForm::Text;
                                  }),
              "a secret is a text");

// The position in kSiteFields of the field of that name, letter case ignored as SQLite ignores
// it in column names; kSiteFields.size() when there is none.
constexpr size_t SiteFieldIndex(std::string_view name) {
    size_t index = 0;
    while (index < kSiteFields.size() && !EqualsNoCase(kSiteFields[index].Name, name))
        ++index;
    return index;
}

// The field of that name (SiteFieldIndex); null when there is none.
inline const TSiteField* SiteFieldByName(std::string_view name) {
    const size_t index = SiteFieldIndex(name);
    return index < kSiteFields.size() ? &kSiteFields[index] : nullptr;
}

// Whether `number` lies within the field's range.
constexpr bool InRange(const TSiteField& field, int64_t number) {
    return number >= field.Min && number <= field.Max;
}

// The field's value as the number a user enters (Integer, ProxyType and Frequency fields);
// nothing for the other fields.
std::optional<int64_t> FieldNumber(const TSiteField& field,
                                   const TKeltroSiteDefinition& definition);

// The first field whose number lies outside its range, null when none does: what a front end
// checks before it stores a definition. Any thread.
const TSiteField* FieldOutOfRange(const TKeltroSiteDefinition& definition);

// The field's value in its stored form (a proxy type or frequency outside its enumeration as
// TStoredForm says). Any thread.
TStoredValue StoredValue(const TSiteField& field, const TKeltroSiteDefinition& definition);

// Sets the field from its stored form as a row holds it: a text for the fields stored as text
// (StoredAsText), else a number; raises std::bad_variant_access for the other kind. A NULL
// column, read as the empty text or 0, gives each field the value of a new definition. Any
// thread.
void SetStoredValue(const TSiteField& field, TKeltroSiteDefinition& definition, TStoredValue value);

} // namespace tlv
