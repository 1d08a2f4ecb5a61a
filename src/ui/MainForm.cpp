#include "ui/MainForm.h"

namespace tlv {

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {}

TMainForm::~TMainForm() = default;

void TMainForm::LocalizeForm() {}

void TMainForm::ActivateFromOtherInstance() {}

void TMainForm::HandleSessionEnd() {}

} // namespace tlv
