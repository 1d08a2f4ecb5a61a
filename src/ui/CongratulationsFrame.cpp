/*
 * Shows the wizard's closing page: a wrapped, translated message above the program icon, with
 * stretches above and below the icon to keep it in the middle of the spare height. The constructor
 * builds the page and calls LocalizeForm once, which sets the only translated text.
 */
#include "ui/CongratulationsFrame.h"

#include "ui/Localizable.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace tlv {

TCongratulationsFrame::TCongratulationsFrame(QWidget* parent)
    : QWidget(parent), StaticText1(new QLabel(this)), Image1(new QLabel(this)) {
    setObjectName("CongratulationsFrame");
    StaticText1->setObjectName("StaticText1");
    Image1->setObjectName("Image1");
    StaticText1->setWordWrap(true);
    Image1->setPixmap(QPixmap(":/icons/tolvane-128.png"));
    // The label is fixed to the image's size so the layout cannot stretch it.
    Image1->setFixedSize(128, 128);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StaticText1);
    layout->addStretch();
    layout->addWidget(Image1, 0, Qt::AlignHCenter);
    layout->addStretch();
    LocalizeForm();
}

void TCongratulationsFrame::LocalizeForm() {
    StaticText1->setText(TranslateText("LBL_NSFCNGRT_STATIC1"));
}

} // namespace tlv
