#pragma once

#include <QString>

#include <initializer_list>
#include <utility>

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace tlv {

// The pieces the windows share that ask the user whether to trust a server's identity (its
// certificate, its public key, its host key).

// A caption in bold, named for tests and screen readers.
QLabel* NewBoldCaption(QWidget* parent, const char* name);
// A value the user compares with what the server's administrator told them: plain text that can
// be selected and copied.
QLabel* NewSelectableValue(QWidget* parent, const char* name);

// Lays the dialog out as a trust question: the verdict (icon and text) above the caption/value
// rows, a line, the question on a line of its own (beside the long trust button it would be
// squeezed), then Trust and Cancel. Cancel is the default: trusting takes a deliberate choice,
// and Enter and Escape both decline. Trust accepts the dialog, Cancel rejects it.
void LayOutTrustPrompt(QDialog& dialog, QLabel* verdictIcon, QLabel* verdict,
                       std::initializer_list<std::pair<QLabel*, QLabel*>> rows, QLabel* question,
                       QPushButton* trust, QPushButton* cancel);

} // namespace tlv
