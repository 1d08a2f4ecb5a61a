#pragma once

#include "ui/Localizable.h"

#include <QDialog>

#include <deque>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tlv {

// The log viewer: a snapshot of one site's log, which can be saved as a text file.
class TOKRightDlg : public QDialog, public ILocalizable {
    Q_OBJECT
public:
    explicit TOKRightDlg(QWidget* parent = nullptr);

    void ShowLogLines(const std::deque<std::string>& lines);
    void SetSiteCaption(const QString& name);
    void LocalizeForm() override;

    // Writes the shown lines to `path`, one per line, replacing the file; raises EInOutError
    // with the reason when the file cannot be written.
    void SaveTo(const QString& path) const;

private:
    void btnSaveAsTextClick();

    QLabel* lblSiteName;
    QPlainTextEdit* memLog;
    QPushButton* btnSaveAsText;
    QPushButton* OKBtn;
};

} // namespace tlv
