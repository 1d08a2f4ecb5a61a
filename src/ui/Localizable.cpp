/*
 * Walks Qt's top-level widgets, skips those with a parent widget, and re-localizes each
 * implementing ILocalizable; TranslateText turns a catalogue lookup into a QString.
 */
#include "ui/Localizable.h"

#include "storage/Translate.h"

#include <QApplication>
#include <QWidget>

namespace tlv {

void RelocalizeForms() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->parentWidget())
            continue;
        if (auto* localizable = dynamic_cast<ILocalizable*>(window))
            localizable->LocalizeForm();
    }
}

QString TranslateText(std::string_view key) { return QString::fromStdString(Translate(key)); }

} // namespace tlv
