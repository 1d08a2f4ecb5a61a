#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tlv {

// The settings of our own that a site carries beside its fields in the Sites table (stored with
// WriteSiteSetting). The command line's `set`/`show` and the site editor accept and check them
// through this table, so both refuse the same values with the same words.

// The site's health-check address: pinged when its runs start, succeed and fail. A secret (its
// path usually is the token), shown only as "scheme://host/****".
inline constexpr const char* kHealthCheckURLSetting = "HealthCheckURL";

struct TSiteSettingName {
    const char* Key;      // kRetentionSetting, kStaleAfterDaysSetting, kHealthCheckURLSetting
    const char* Accepted; // what a valid value is, for messages and help
    bool Secret;          // shown masked
};

// Every such setting, in the order `show` prints them.
std::span<const TSiteSettingName> SiteSettingNames();

// The setting of that name (letter case ignored), or nullptr.
const TSiteSettingName* FindSiteSettingName(std::string_view name);

// The form to store for `value`: trimmed and normalised ("daily = 7" becomes "daily=7"), "" for
// a blank value (which removes the setting, so that the default applies again). Raises
// EConvertError naming the setting when the value would not read. Any thread.
std::string ValidateSiteSetting(const TSiteSettingName& setting, std::string_view value);

// The value as `show` and the windows print it: a secret as "https://host/****", "" stays "".
std::string DisplaySiteSetting(const TSiteSettingName& setting, const std::string& value);

} // namespace tlv
