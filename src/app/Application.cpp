#include "app/Application.h"

#include "app/DesktopNotifier.h"
#include "app/QtDispatcher.h"
#include "app/SingleInstance.h"
#include "app/StopSignals.h"
#include "core/Exceptions.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/Translate.h"
#include "ui/LiveHelpForm.h"
#include "ui/MainForm.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QSessionManager>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tlv {

namespace {

// Platforms that draw without a display server, or for nobody at all.
bool platformNeedsNoDisplay(const QByteArray& platform) {
    // "vnc:size=800x600": the name ends at the first option.
    const QByteArray name = platform.split(':').front();
    for (const char* own : {"offscreen", "minimal", "minimalegl", "vnc", "eglfs", "linuxfb",
                            "vkkhrdisplay"})
        if (name == own)
            return true;
    return false;
}

bool nobodyWatches() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

// What stops the start, told on stderr for whoever started the program from a terminal and in a
// box for the user at the desktop.
void reportStartFailure(const QString& text) {
    std::fprintf(stderr, "tolvane: %s\n", qPrintable(text));
    if (!nobodyWatches())
        QMessageBox::critical(nullptr, QStringLiteral("Tolvane"), text);
}

// A database written by a later version may hold what this one would destroy on saving; the
// file stays untouched and the user keeps the later version for it.
void refuseNewerDatabase(TSQLiteDatabase& db) {
    auto query = db.Query("SELECT * FROM [Options] WHERE [Key] = \"DBVersion\"");
    const int64_t version = query.Next() ? query.FieldAsInteger("Value") : 0;
    if (version > 2)
        throw ESQLiteException("The database \"" + db.Path() + "\" was written by a newer " +
                               "version of Tolvane (database version " +
                               std::to_string(version) + "); this version reads version 2");
}

void setUpApplication(QApplication& app) {
    app.setApplicationName(QStringLiteral("Tolvane"));
    app.setOrganizationName(QStringLiteral("Varnel"));
    app.setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
    QIcon icon(QStringLiteral(":/icons/tolvane.svg"));
    // The drawn sizes serve where the SVG reader is missing and keep small sizes crisp.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/tolvane-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
}

// The program's process-wide objects at the end, in the order they were built on.
void releaseProcessObjects() {
    TLiveHelpForm::Release();
    TKeltroSiteManager::Release();
    TOptionsRegistry::Release();
    JTranslate::Release();
    BackupQueue().Clear();
    DownloadQueue().Clear();
    ReleaseDatabaseConnection();
}

// False when the copy already running on the database has come to the front instead: this
// start has then done its job.
bool claimDatabase(TSingleInstance& instance, const QString& databaseFile) {
    switch (instance.ClaimDatabase()) {
    case TSingleInstance::Claim::First:
        return true;
    case TSingleInstance::Claim::HandedOver:
        return false;
    case TSingleInstance::Claim::NoAnswer:
        break;
    }
    throw Exception("Tolvane is already running for the database \"" +
                    databaseFile.toStdString() + "\" but does not answer");
}

} // namespace

bool DisplayAvailable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && platformNeedsNoDisplay(platform))
        return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

int RunDesktopProgram(int& argc, char** argv) {
    if (!DisplayAvailable()) {
        std::fprintf(stderr, "%s\n", kNoDisplayLine);
        return EXIT_FAILURE;
    }
    QApplication app(argc, argv);
    setUpApplication(app);

    TQtDispatcher dispatcher;
    SetUIDispatcher(&dispatcher);
    // The queues exist before any window can queue a site.
    BackupQueue();
    DownloadQueue();

    int status = EXIT_SUCCESS;
    // The claim outlives the main window, whose end still saves the sites.
    std::optional<TSingleInstance> instance;
    std::unique_ptr<TMainForm> mainForm;
    // Observes the sites the window holds, so it ends before the window releases them.
    std::unique_ptr<TDesktopNotifier> notifier;
    // Installed before anything can be claimed, so a stop that arrives during the start waits
    // for the event loop and ends the program the same orderly way.
    TStopSignals stopSignals([&] {
        if (mainForm)
            mainForm->ExitActionExecute();
    });
    try {
        const QString databaseFile = QString::fromStdString(DatabaseFilePath());
        // The locks live beside the database, whose folder a first start has yet to make.
        QDir().mkpath(QFileInfo(databaseFile).absolutePath());
        if (claimDatabase(instance.emplace(databaseFile), databaseFile)) {
            refuseNewerDatabase(DatabaseConnection());

            // The window also takes the right to drive the database's backups: with
            // tolvane-cli's backup, download or run at work on it, it refuses to open.
            mainForm = std::make_unique<TMainForm>();
            // The help window lives as long as the program; closing it must not end the
            // program while the main window waits in the tray.
            TLiveHelpForm::Instance().setAttribute(Qt::WA_QuitOnClose, false);
            notifier = std::make_unique<TDesktopNotifier>(
                TKeltroSiteManager::Instance(),
                [&](int32_t siteID) { mainForm->ShowSiteLog(siteID); });
            instance->SetActivationHandler([&] { mainForm->ActivateFromOtherInstance(); });
            QObject::connect(&app, &QGuiApplication::commitDataRequest, mainForm.get(),
                             [&](QSessionManager&) { mainForm->HandleSessionEnd(); });
            mainForm->show();
            status = app.exec();
        }
    } catch (const std::exception& e) {
        reportStartFailure(QString::fromStdString(e.what()));
        status = EXIT_FAILURE;
    }
    // The window's end saves the sites and ends the engine; a window that failed half-way
    // through its creation has no end of its own, so the engine is ended here again.
    notifier.reset();
    mainForm.reset();
    ShutdownEngine(dispatcher);
    releaseProcessObjects();
    SetUIDispatcher(nullptr);
    return status;
}

} // namespace tlv
