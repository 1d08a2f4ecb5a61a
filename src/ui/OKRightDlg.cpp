/*
 * Shows one site's log lines read-only in a fixed-width, unwrapped view and lets the user save
 * them as a UTF-8 text file. The caller fills the dialog through SetSiteCaption and ShowLogLines.
 * The save button runs a file dialog and then SaveTo, which reports a failure by throwing
 * EInOutError; the click handler turns that into an error box.
 */
#include "ui/OKRightDlg.h"

#include "core/Exceptions.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

namespace tlv {

TOKRightDlg::TOKRightDlg(QWidget* parent)
    : QDialog(parent), lblSiteName(new QLabel(this)), memLog(new QPlainTextEdit(this)),
      btnSaveAsText(new QPushButton(this)), OKBtn(new QPushButton("OK", this)) {
    setObjectName("OKRightDlg");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    resize(648, 436);
    lblSiteName->setObjectName("lblSiteName");
    memLog->setObjectName("memLog");
    memLog->setReadOnly(true);
    // Log lines carry request and reply dumps whose columns only line up unwrapped and
    // in a fixed-width font.
    memLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    memLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    btnSaveAsText->setObjectName("btnSaveAsText");
    // Without this the save button could take Enter while it has focus; Enter belongs to OK, the
    // default button.
    btnSaveAsText->setAutoDefault(false);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    connect(btnSaveAsText, &QPushButton::clicked, this, &TOKRightDlg::btnSaveAsTextClick);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnSaveAsText);
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblSiteName);
    layout->addWidget(memLog, 1);
    layout->addLayout(buttons);
    LocalizeForm();
}

void TOKRightDlg::ShowLogLines(const std::deque<std::string>& lines) {
    // Replaces and never appends, so each call shows exactly the lines passed; an empty deque
    // leaves the view empty.
    memLog->clear();
    QStringList text;
    text.reserve(static_cast<qsizetype>(lines.size()));
    for (const std::string& line : lines)
        text.append(QString::fromStdString(line));
    // One assignment instead of a call per line: a full log has ten thousand lines.
    memLog->setPlainText(text.join('\n'));
}

void TOKRightDlg::SetSiteCaption(const QString& name) { lblSiteName->setText(name); }

void TOKRightDlg::LocalizeForm() {
    setWindowTitle(TranslateText("LVF_LBL_CAPTION"));
    btnSaveAsText->setText(TranslateText("LVF_LBL_SAVEASTEXT"));
}

void TOKRightDlg::SaveTo(const QString& path) const {
    QSaveFile file(path);
    QByteArray text = memLog->toPlainText().toUtf8();
    // The view's text has no final line break, so one is added and every line ends with one:
    // "a\nb" is written as "a\nb\n", and an empty log gives an empty file.
    if (!text.isEmpty())
        text.append('\n');
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves an existing file as it was; a failure at any of the three steps throws the same
    // error.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw EInOutError("Cannot write \"" + path.toStdString() +
                          "\": " + file.errorString().toStdString());
}

void TOKRightDlg::btnSaveAsTextClick() {
    QFileDialog dlgSave(this, TranslateText("LVF_LBL_SAVEDLGTITLE"));
    dlgSave.setObjectName("dlgSave");
    dlgSave.setAcceptMode(QFileDialog::AcceptSave);
    dlgSave.setFileMode(QFileDialog::AnyFile);
    dlgSave.setDefaultSuffix("txt");
    dlgSave.setNameFilter("Text files (*.txt)");
    dlgSave.selectFile("Tolvane Log.txt");
    // Cancelling the file dialog saves nothing and shows no message.
    if (dlgSave.exec() != QDialog::Accepted || dlgSave.selectedFiles().isEmpty())
        return;
    try {
        SaveTo(dlgSave.selectedFiles().front());
    } catch (const Exception& error) {
        QMessageBox::critical(this, windowTitle(), QString::fromStdString(error.what()));
    }
}

} // namespace tlv
