#pragma once

#include "model/SiteDefinition.h"

#include <string>

namespace tlv {

// `text` with each of the site's passwords replaced by "****" wherever it stands on its own
// (not inside a longer word): whatever a server or a library put into a message, nothing a
// front end shows may reveal a password. The call layer's log masks differently (MaskSecret in
// remote/LogMask.h): it sees the escaped forms a request or reply holds. Any thread.
std::string MaskSecrets(const std::string& text, const TKeltroSiteDefinition& definition);

} // namespace tlv
