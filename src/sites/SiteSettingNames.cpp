#include "sites/SiteSettingNames.h"

#include "core/Exceptions.h"
#include "core/Text.h"
#include "download/FtpsCertificate.h"
#include "model/RetentionRule.h"
#include "remote/HealthCheck.h"
#include "sites/Freshness.h"
#include "sites/Retention.h"

#include <array>
#include <optional>

namespace tlv {

namespace {

// The health-check address (kHealthCheckURLSetting of the health checks): a secret, as its
// path usually is the token the service knows the site by.
constexpr const char* kHealthCheckKey = "HealthCheckURL";

constexpr std::array<TSiteSettingName, 5> kNames = {{
    {kRetentionSetting, "KEY=COUNT parts, keys last, daily, weekly, monthly, yearly", false},
    {kStaleAfterDaysSetting, "a whole number of days from 1 to 3650", false},
    {kHealthCheckKey, "an http:// or https:// address with a host", true},
    {kFtpsCertificateCheckSetting, "verify or accept", false},
    {kFtpsPublicKeyPinSetting,
     "sha256// followed by the base64 SHA-256 of the certificate's public key (several joined "
     "by ;)",
     false},
}};

[[noreturn]] void refuse(const TSiteSettingName& setting, std::string_view value) {
    throw EConvertError(std::string(setting.Key) + ": \"" + std::string(value) + "\" is not " +
                        setting.Accepted);
}

std::string staleAfterDays(const TSiteSettingName& setting, std::string_view value) {
    // Digits only: a sign, hexadecimal or a fraction of a day is a typing error.
    int days = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || days > 3650)
            refuse(setting, value);
        days = days * 10 + (c - '0');
    }
    if (days < 1 || days > 3650)
        refuse(setting, value);
    return std::to_string(days);
}

} // namespace

std::span<const TSiteSettingName> SiteSettingNames() { return kNames; }

const TSiteSettingName* FindSiteSettingName(std::string_view name) {
    for (const TSiteSettingName& setting : kNames)
        if (EqualsNoCase(setting.Key, Trim(name)))
            return &setting;
    return nullptr;
}

std::string ValidateSiteSetting(const TSiteSettingName& setting, std::string_view value) {
    value = Trim(value);
    if (value.empty())
        return {};
    const std::string_view key = setting.Key;
    if (key == kRetentionSetting) {
        // ParseRetentionRule names the setting and the part that does not read.
        const TRetentionRule rule = ParseRetentionRule(value);
        // "last=0" keeps everything, as no setting does: store nothing rather than a rule
        // that reads as one but is none.
        return FormatRetentionRule(rule);
    }
    if (key == kStaleAfterDaysSetting)
        return staleAfterDays(setting, value);
    if (key == kHealthCheckKey) {
        // The pinger's own reading, so that nothing is stored that it would refuse later.
        try {
            return ParseHealthCheckURL(value).Address;
        } catch (const EConvertError& e) {
            throw EConvertError(std::string(setting.Key) + ": the value " + e.what());
        }
    }
    if (key == kFtpsCertificateCheckSetting) {
        const auto check = ParseFtpsCertificateCheck(value);
        if (!check)
            refuse(setting, value);
        return FtpsCertificateCheckName(*check);
    }
    if (key == kFtpsPublicKeyPinSetting) {
        std::optional<std::string> pin = NormaliseFtpsPublicKeyPin(value);
        if (!pin)
            refuse(setting, value);
        return std::move(*pin);
    }
    return std::string(value);
}

std::string DisplaySiteSetting(const TSiteSettingName& setting, const std::string& value) {
    if (!setting.Secret || value.empty())
        return value;
    try {
        return ParseHealthCheckURL(value).Masked;
    } catch (const EConvertError&) {
        return "****";
    }
}

} // namespace tlv
