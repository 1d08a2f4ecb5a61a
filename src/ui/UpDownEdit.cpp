/*
 * A spin box whose arrows move an integer text between m_minimum and m_maximum, while the text
 * itself is never validated by the box. Both stepBy and stepEnabled parse the current text on each
 * call, so the arrows follow whatever was last typed.
 */
#include "ui/UpDownEdit.h"

#include "core/Convert.h"

#include <QLineEdit>

#include <algorithm>

namespace tlv {

TUpDownEdit::TUpDownEdit(int minimum, int maximum, QWidget* parent)
    : QAbstractSpinBox(parent), m_minimum(minimum), m_maximum(maximum) {
    setAlignment(Qt::AlignRight);
}

void TUpDownEdit::setText(const QString& text) { lineEdit()->setText(text); }

void TUpDownEdit::stepBy(int steps) {
    // Text that is no number steps from the bottom of the range, as a fresh box would.
    int value = m_minimum;
    if (!TryStrToInt(text().toStdString(), value))
        value = m_minimum;
    // The sum is widened so int overflow cannot occur, then clamped. For example, 12000 with
    // maximum 9999 and one step down gives 9999.
    const long long next = std::clamp<long long>(static_cast<long long>(value) + steps,
                                                 m_minimum, m_maximum);
    setText(QString::number(next));
}

QAbstractSpinBox::StepEnabled TUpDownEdit::stepEnabled() const {
    int value = m_minimum;
    if (!TryStrToInt(text().toStdString(), value))
        return StepUpEnabled;
    StepEnabled enabled = StepNone;
    // Typed values outside the range disable the arrow pointing further out.
    if (value < m_maximum)
        enabled |= StepUpEnabled;
    if (value > m_minimum)
        enabled |= StepDownEnabled;
    return enabled;
}

} // namespace tlv
