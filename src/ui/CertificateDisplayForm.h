#pragma once

#include "ui/Localizable.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tlv {

struct TCertificateInfo;

// "Verify SSL Certificate": shows a server certificate and asks whether to trust it. exec()
// gives QDialog::Accepted for Yes; anything else, closing the window included, means No.
class TCertificateDisplayForm : public QDialog, public ILocalizable {
    Q_OBJECT
public:
    explicit TCertificateDisplayForm(QWidget* parent);

    void LocalizeForm() override;
    void Fill(const TCertificateInfo& certificate);

private:
    QLabel* LabelCertificateSignature;
    QPlainTextEdit* lblSignature;
    QLabel* LabelMD5;
    QLabel* lblFingerprint;
    QLabel* LabelSubject;
    QLabel* lblSubject;
    QLabel* LabelIssuer;
    QLabel* lblIssuer;
    QLabel* LabelSerialNumber;
    QLabel* lblSerialNumber;
    QLabel* LabelDoYouTrust;
    QPushButton* ButtonYes;
    QPushButton* ButtonNo;
};

} // namespace tlv
