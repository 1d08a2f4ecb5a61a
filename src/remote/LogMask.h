#pragma once

#include <string>
#include <string_view>

namespace tlv {

// Replaces every occurrence of `secret` in `text` by "****", in each form a logged request or
// reply can hold it: as it is, or with any of its characters written as a character reference
// ("&lt;", "&#60;", "&#x3C;"), and such references escaped again any number of times
// ("&amp;lt;", "&amp;amp;lt;"), as a server writes our escaped request back in a fault string.
// Where forms nest, the longest is masked, so no stray "amp;" is left behind. A blank secret
// masks nothing: it would blank out the spaces of the log. Any thread.
std::string MaskSecret(std::string_view text, std::string_view secret);

} // namespace tlv
