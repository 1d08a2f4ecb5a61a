#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace tlv {

// The about box: product name, the version built into the program, a link to the manual.
class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    // "Version 1.2.3": the label's text, a blank and the version this program was built as.
    static QString VersionLine();

private:
    QLabel* ProgramIcon;
    QLabel* ProductName;
    QLabel* Version;
    QLabel* lblNotice;
    QLabel* lblTerms;
    QLabel* lblHelpLink;
    QPushButton* OKButton;
};

} // namespace tlv
