#pragma once

#include "ui/Localizable.h"

#include <QMainWindow>

namespace tlv {

// The main window: the site grid, the status panel of the selected site, the actions over the
// selection, the tray icon and the program's timers.
class TMainForm : public QMainWindow, public ILocalizable {
    Q_OBJECT
public:
    // Opens the database and loads the sites; raises when either fails.
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    void LocalizeForm() override;

    // A second start of the program hands over to this window: shown, un-minimised, raised.
    void ActivateFromOtherInstance();

    // The desktop session ends: the end is granted at once, the sites are still saved.
    void HandleSessionEnd();
};

} // namespace tlv
