#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tlv {

// The settings of our own that a site carries beside its fields in the Sites table (stored with
// WriteSiteSetting). The command line's `set`/`show` and the site editor accept and check them
// through this table, so both refuse the same values with the same words.

struct TSiteSettingName {
    const char* Key;      // "Retention", "StaleAfterDays", "HealthCheckURL"
    const char* Accepted; // what a valid value is, for messages and help
    bool Secret;          // shown masked
};

// Every such setting, in the order `show` prints them.
std::span<const TSiteSettingName> SiteSettingNames();

// The setting of that name (letter case ignored), or nullptr.
const TSiteSettingName* FindSiteSettingName(std::string_view name);

// The form to store for `value`: trimmed and normalised ("daily = 7" becomes "daily=7"), "" for
// a blank value (which removes the setting, so that the default applies again). Raises
// EConvertError naming the setting when the value would not read; a secret's text is never
// quoted in the message. Any thread.
std::string ValidateSiteSetting(const TSiteSettingName& setting, std::string_view value);

// The value as `show` and the windows print it: a secret as "https://host/****", "" stays "".
std::string DisplaySiteSetting(const TSiteSettingName& setting, const std::string& value);

} // namespace tlv
