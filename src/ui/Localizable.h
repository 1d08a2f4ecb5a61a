#pragma once

#include <QString>

#include <string_view>

namespace tlv {

// A window that puts up its texts from the translation catalogue. It runs LocalizeForm when it
// is created and again whenever the user picks another language.
class ILocalizable {
public:
    virtual ~ILocalizable() = default;
    virtual void LocalizeForm() = 0;
};

// Runs LocalizeForm of every parentless window that implements it. A window with a parent
// belongs to that window, which refreshes what it owns itself (or is closed by then).
void RelocalizeForms();

// The catalogue's text of `key` for a Qt control.
QString TranslateText(std::string_view key);

} // namespace tlv
