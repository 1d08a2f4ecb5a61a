#pragma once

#include <QAbstractSpinBox>

namespace tlv {

// A number box whose arrows step within a range while the box itself takes any text: what was
// typed is converted only when the owner reads it, so 12000 can be typed past the arrows' limit
// and a mistyped text reaches the owner's conversion instead of being silently corrected.
class TUpDownEdit : public QAbstractSpinBox {
    Q_OBJECT
public:
    TUpDownEdit(int minimum, int maximum, QWidget* parent = nullptr);

    void setText(const QString& text);

    void stepBy(int steps) override;

protected:
    StepEnabled stepEnabled() const override;

private:
    int m_minimum;
    int m_maximum;
};

} // namespace tlv
