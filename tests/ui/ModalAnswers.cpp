#include "ModalAnswers.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace tlv::test {

TModalAnswers::TModalAnswers(std::vector<Answer> answers, std::chrono::milliseconds deadline)
    : m_answers(std::move(answers)), m_deadline(std::chrono::steady_clock::now() + deadline) {
    connect(&m_timer, &QTimer::timeout, this, &TModalAnswers::poll);
    m_timer.start(10);
}

void TModalAnswers::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (std::chrono::steady_clock::now() > m_deadline) {
        m_timedOut = m_timedOut || modal;
        if (modal)
            modal->close();
        return;
    }
    if (!modal || modal == m_current || m_next >= m_answers.size())
        return;
    m_current = modal;
    if (auto* box = qobject_cast<QMessageBox*>(modal))
        m_texts.append(box->text());
    // Answered from a queued call: an answer may open a nested box, which this timer must still
    // be free to see.
    QTimer::singleShot(0, this, [this, modal = QPointer<QWidget>(modal), index = m_next] {
        if (modal)
            m_answers[index](modal);
    });
    ++m_next;
}

TModalAnswers::Answer PressButton(int standardButton) {
    return [standardButton](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QAbstractButton* button =
            box ? box->button(static_cast<QMessageBox::StandardButton>(standardButton)) : nullptr;
        if (button)
            button->click();
        else
            modal->close();
    };
}

TModalAnswers::Answer ChooseFile(const QString& path) {
    return [path](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        // Typed as a user would: selectFile leaves a name box that has the focus untouched.
        const QFileInfo file(path);
        dialog->setDirectory(file.absolutePath());
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!name) {
            modal->close();
            return;
        }
        name->setText(file.fileName());
        // Through QDialog, where accept() is public; the file dialog's own accept still runs.
        static_cast<QDialog*>(dialog)->accept();
    };
}

} // namespace tlv::test
