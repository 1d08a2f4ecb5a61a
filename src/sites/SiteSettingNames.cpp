#include "sites/SiteSettingNames.h"

#include "core/Exceptions.h"
#include "core/Text.h"
#include "model/RetentionRule.h"
#include "sites/Freshness.h"
#include "sites/Retention.h"

#include <array>
#include <optional>

namespace tlv {

namespace {

// The health-check address: a secret, as its path usually is the token the service knows the
// site by.
constexpr const char* kHealthCheckKey = "HealthCheckURL";

constexpr std::array<TSiteSettingName, 3> kNames = {{
    {kRetentionSetting, "KEY=COUNT parts, keys last, daily, weekly, monthly, yearly", false},
    {kStaleAfterDaysSetting, "a whole number of days from 1 to 3650", false},
    {kHealthCheckKey, "an http:// or https:// address with a host", true},
}};

[[noreturn]] void refuse(const TSiteSettingName& setting, std::string_view value) {
    if (setting.Secret)
        throw EConvertError(std::string(setting.Key) + ": the value is not " + setting.Accepted);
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

// The parts of an http(s) address that matter here; nullopt when it is none.
struct THttpAddress {
    std::string_view Scheme; // as typed
    std::string_view Host;   // with its port, without any user name
};

std::optional<THttpAddress> httpAddressOf(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return std::nullopt;
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::nullopt;
    const std::string_view scheme = url.substr(0, schemeEnd);
    if (!EqualsNoCase(scheme, "http") && !EqualsNoCase(scheme, "https"))
        return std::nullopt;
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty())
            return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    if (!port.empty()) {
        int number = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || number > 65535)
                return std::nullopt;
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535)
            return std::nullopt;
    }
    return THttpAddress{scheme, authority};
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
        if (!httpAddressOf(value))
            refuse(setting, value);
        return std::string(value);
    }
    return std::string(value);
}

std::string DisplaySiteSetting(const TSiteSettingName& setting, const std::string& value) {
    if (!setting.Secret || value.empty())
        return value;
    const std::optional<THttpAddress> address = httpAddressOf(value);
    if (!address)
        return "****";
    return ToLowerAscii(address->Scheme) + "://" + std::string(address->Host) + "/****";
}

} // namespace tlv
