/*
 * Creates the labels of a server-trust dialog and arranges them. Callers make captions with
 * NewBoldCaption and values with NewSelectableValue, then hand them in caption/value pairs, with
 * the verdict labels and two buttons, to LayOutTrustPrompt. LayOutTrustPrompt names and configures
 * each widget, places them, and wires the buttons to accept and reject. Layouts become owned by
 * the dialog once installed.
 */
#include "ui/TrustPrompt.h"

#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlv {

QLabel* NewBoldCaption(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    // The object name lets tests and accessibility tools find the label with findChild.
    label->setObjectName(name);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QLabel* NewSelectableValue(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // Plain text keeps a value sent by the server from being read as rich text or markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

void LayOutTrustPrompt(QDialog& dialog, QLabel* verdictIcon, QLabel* verdict,
                       std::initializer_list<std::pair<QLabel*, QLabel*>> rows, QLabel* question,
                       QPushButton* trust, QPushButton* cancel) {
    // Removes the title bar's context-help button, leaving the buttons as the only answers.
    dialog.setWindowFlags(dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    verdictIcon->setObjectName("lblVerdictIcon");
    verdictIcon->setAlignment(Qt::AlignTop);
    verdict->setObjectName("lblVerdict");
    verdict->setTextFormat(Qt::PlainText);
    verdict->setWordWrap(true);
    verdict->setTextInteractionFlags(Qt::TextSelectableByMouse);
    question->setObjectName("LabelQuestion");
    question->setWordWrap(true);
    trust->setObjectName("ButtonTrust");
    cancel->setObjectName("ButtonCancel");
    // With Cancel as default, Enter rejects as Escape does.
    cancel->setDefault(true);

    auto* verdictRow = new QHBoxLayout;
    verdictRow->addWidget(verdictIcon);
    verdictRow->addWidget(verdict, 1);
    auto* values = new QGridLayout;
    int row = 0;
    // Rows appear in the order given; the buddy lets a caption's mnemonic move focus to its value.
    for (auto [caption, value] : rows) {
        caption->setBuddy(value);
        values->addWidget(caption, row, 0, Qt::AlignTop);
        values->addWidget(value, row++, 1);
    }
    // Only the value column takes extra width, so long fingerprints get the room.
    values->setColumnStretch(1, 1);
    auto* line = new QFrame(&dialog);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(trust);
    buttons->addWidget(cancel);
    // Giving the dialog as parent installs this layout on it, and the nested layouts and the line
    // then belong to the dialog.
    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(verdictRow);
    layout->addSpacing(6);
    layout->addLayout(values);
    layout->addWidget(line);
    layout->addWidget(question);
    layout->addLayout(buttons);
    dialog.setMinimumWidth(600);

    // Accept makes exec() return Accepted, so a caller can test the result for trust.
    QObject::connect(trust, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
}

} // namespace tlv
