#pragma once

#include <QWidget>

class QLabel;

namespace tlv {

// The wizard's closing page: all is known, Next adds the site.
class TCongratulationsFrame : public QWidget {
    Q_OBJECT
public:
    explicit TCongratulationsFrame(QWidget* parent = nullptr);

    void LocalizeForm();

private:
    QLabel* StaticText1;
    QLabel* Image1;
};

} // namespace tlv
