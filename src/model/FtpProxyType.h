#pragma once

#include <cstdint>

namespace tlv {

// FTP proxy login types; any other stored number reads as NoProxy. It sits below the FTP
// settings because the stored site record carries it too.
enum class TFTPProxyType : uint8_t {
    NoProxy = 0,
    UserSite = 1,
    Site = 2,
    Open = 3,
    UserPass = 4,
    Transparent = 5,
    UserHostFireWallID = 6,
    NovellBorder = 7,
    HttpProxyWithFtp = 8,
    Custom = 9,
};

// A stored number as a proxy type: anything outside 1 to 9 means no proxy.
constexpr TFTPProxyType ProxyTypeFromNumber(int64_t number) {
    return number >= 1 && number <= 9 ? static_cast<TFTPProxyType>(number) : TFTPProxyType::NoProxy;
}

} // namespace tlv
