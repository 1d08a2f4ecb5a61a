// What the windows show of a site's records, over a sandboxed database with records planted in
// it and a fixed clock: the main window's status panel lines and the grid's stale badge, the
// editor's last-copy line and its Retention tab (preview, and which settings OK stores).
#include "ModalAnswers.h"
#include "QtDispatcher.h"

#include "common/Sandbox.h"
#include "core/UnixTime.h"
#include "model/RetentionRule.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"
#include "ui/AddSiteForm.h"
#include "ui/EditSiteForm.h"
#include "ui/LiveHelpForm.h"
#include "ui/MainForm.h"
#include "ui/SiteGridDelegate.h"
#include "ui/SiteListModel.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace tlv;
using namespace tlv::test;

namespace {

// Noon, so that copies a whole number of days apart fall on different local days anywhere.
constexpr int64_t kNow = 1781524800; // 2026-06-15 12:00 UTC
// One day in seconds; every age below is written as kNow minus a whole number of days.
constexpr int64_t kDay = 86400;

// Takes a QObject so it can also search the main form held by m_form. Like the dialogs' helper, it
// ends the run with qFatal when the named control is missing.
template <typename T = QWidget> T* child(QObject* form, const char* name) {
    T* widget = form->findChild<T*>(name);
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

TLocalCopy copyOf(int32_t siteID, int64_t completedAt, int parts, bool serverDigest) {
    TLocalCopy copy;
    copy.SiteID = siteID;
    copy.ArchiveName = "site-" + std::to_string(completedAt) + ".k01";
    copy.Folder = "/backups";
    copy.CompletedAt = completedAt;
    for (int i = 0; i < parts; ++i)
        copy.Parts.push_back({"part" + std::to_string(i), 1024 * 1024, std::string(64, 'a'),
                              serverDigest ? "SHA-256" : ""});
    copy.CopyID = RecordLocalCopy(DatabaseConnection(), copy);
    return copy;
}

// Plants a run that started 60 seconds before it ended and returns it with its stored RunID. Error
// stays empty unless given.
TRunRecord runOf(int32_t siteID, TRunKind kind, TRunOutcome outcome, int64_t endedAt,
                 const std::string& error = {}) {
    TRunRecord run;
    run.SiteID = siteID;
    run.Kind = kind;
    run.StartedAt = endedAt - 60;
    run.EndedAt = endedAt;
    run.Outcome = outcome;
    run.Error = error;
    run.RunID = RecordRun(DatabaseConnection(), run);
    return run;
}

// An empty result is what the tests below treat as "nothing stored" for that key.
std::string setting(int32_t siteID, const char* key) {
    return ReadSiteSetting(DatabaseConnection(), siteID, key);
}

QString text(const std::string& s) { return QString::fromStdString(s); }

} // namespace

// Each test builds sites and a form over its own sandbox database, with a clock it controls.
class SiteRecordsViewTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TQtDispatcher> m_dispatcher;
    std::unique_ptr<TMainForm> m_form;
    // The time the code under test reads through SetUnixClock. init sets it back to kNow, and
    // tests move it forward to age the planted copies without waiting.
    int64_t m_now = kNow;

    // Save comes before Add, and callers read SiteID from the returned site afterwards. The
    // manager owns the site, so the returned reference lives until cleanup releases the manager.
    TKeltroSite& storeSite(const std::string& name, bool downloads) {
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        TKeltroSiteDefinition definition;
        definition.SiteName = name;
        definition.DownloadWhenDone = downloads;
        definition.DownloadDirectory = m_sandbox->Path("downloads").generic_string();
        site->SetDefinition(definition);
        site->Save();
        return manager.Add(std::move(site));
    }
    TMainForm& createForm() {
        m_form = std::make_unique<TMainForm>();
        m_form->SetTrayProbe([] { return false; });
        return *m_form;
    }
    // Assumes the grid's model is the site list model; the cast is unchecked.
    TSiteListModel& model() {
        return *static_cast<TSiteListModel*>(child<QTableView>(m_form.get(), "SitesGrid")->model());
    }
    void selectRow(int row) {
        child<QTableView>(m_form.get(), "SitesGrid")->selectRow(row);
    }
    // Returns a marker for a hidden line, so one comparison covers both whether the line is shown
    // and what it says.
    QString panel(const char* label) {
        auto* line = child<QLabel>(m_form.get(), label);
        return line->isHidden() ? QString("<hidden>") : line->text();
    }

private slots:
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
        JTranslate::Instance().LoadLanguage("english");
        m_dispatcher = std::make_unique<TQtDispatcher>();
        m_now = kNow;
        // The lambda reads m_now on every call, so changing m_now moves the clock at once.
        SetUnixClock([this] { return m_now; });
    }
    // Teardown runs roughly in reverse of setup: the queues are emptied first, then the form goes
    // before the manager's sites. The clock is unset before the sandbox goes, so nothing reads a
    // clock bound to this test object afterwards.
    void cleanup() {
        BackupQueue().Clear();
        DownloadQueue().Clear();
        m_form.reset();
        TKeltroSiteManager::Release();
        m_dispatcher.reset();
        TLiveHelpForm::Release();
        SetUnixClock({});
        m_sandbox.reset();
    }

    // shop is checked without selectRow, so the first row is expected to be selected when the form
    // opens.
    void statusPanelShowsTheSelectedSitesRecords() {
        const int32_t shop = storeSite("shop", true).Definition().SiteID;
        storeSite("blog", false);
        const TLocalCopy copy = copyOf(shop, kNow - 9 * kDay, 3, true);
        runOf(shop, TRunKind::Download, TRunOutcome::Success, kNow - 9 * kDay);
        // Yesterday's failure is the line expected under "Last failure", although the abort an
        // hour ago is newer, so an aborted run does not count as a failure here.
        runOf(shop, TRunKind::Backup, TRunOutcome::Failure, kNow - kDay, "Not enough space");
        runOf(shop, TRunKind::Backup, TRunOutcome::Aborted, kNow - 3600);
        createForm();

        // The English lines carry the copy's own summary word for word.
        QCOMPARE(panel("LastCopyLabel"), "Last verified copy: " +
                                             text(FormatLocalDayTime(kNow - 9 * kDay)) + ", " +
                                             text(copy.Summary()));
        QCOMPARE(panel("LastCopyLabel").endsWith(", 3 parts, checked against the server"), true);
        QCOMPARE(panel("LastSuccessLabel"), "Last successful run: " +
                                                text(FormatLocalDayTime(kNow - 9 * kDay)) +
                                                " (download)");
        QCOMPARE(panel("LastFailureLabel"), "Last failure: " +
                                                text(FormatLocalDayTime(kNow - kDay)) +
                                                ": Not enough space");
        // Nine days is past the seven-day warning, so the line shows.
        QCOMPARE(panel("StaleLabel"),
                 "Stale: the newest verified copy is 9 days old (warning after 7 days)");

        // blog has no records: the copy and success lines say none, and the failure and stale
        // lines are hidden.
        selectRow(1);
        QCOMPARE(panel("LastCopyLabel"), "Last verified copy: none");
        QCOMPARE(panel("LastSuccessLabel"), "Last successful run: none");
        QCOMPARE(panel("LastFailureLabel"), "<hidden>");
        QCOMPARE(panel("StaleLabel"), "<hidden>");

        // A copy recorded for the selected site reaches the panel and the badge through the feed.
        selectRow(0);
        TKeltroSite& site = *model().SiteOfRow(0);
        const TLocalCopy fresh = copyOf(shop, kNow - 3600, 1, false);
        // The new copy is fed straight to the model, and the panel follows later, so the next
        // check polls for up to 2 seconds.
        model().CopyRecorded(site, fresh);
        QTRY_COMPARE_WITH_TIMEOUT(panel("StaleLabel"), "<hidden>", 2000);
        QCOMPARE(panel("LastCopyLabel"), "Last verified copy: " +
                                             text(FormatLocalDayTime(kNow - 3600)) +
                                             ", 1 part, size checked only");
        // The badge's role clears together with the panel line.
        QVERIFY(!model().index(0, 0).data(TSiteListModel::StaleRole).toBool());

        // Copies age without any event: the periodic reading marks the site again.
        m_now = kNow + 8 * kDay;
        // The one-hour-old copy is now eight days and one hour old and reads as 8 days; only this
        // explicit refresh is expected to mark it stale.
        model().RefreshFreshness();
        QVERIFY(model().index(0, 0).data(TSiteListModel::StaleRole).toBool());
        QCOMPARE(panel("StaleLabel"),
                 "Stale: the newest verified copy is 8 days old (warning after 7 days)");
    }

    // A running site reports many times a second; its records are read when its run ends.
    void progressReportsDoNotReadTheRecords() {
        TKeltroSite& site = storeSite("shop", true);
        createForm();
        // reads counts record reloads and repaints counts cell updates, so the test can tell the
        // two apart.
        QSignalSpy reads(&model(), &TSiteListModel::SiteRecordsChanged);
        QSignalSpy repaints(&model(), &QAbstractItemModel::dataChanged);
        site.SetStatus(TSiteStatus::Downloading);
        for (int i = 0; i < 50; ++i)
            site.NotifyObservers();
        QTRY_VERIFY_WITH_TIMEOUT(repaints.count() > 0, 2000);
        // Waits three repaint intervals after the first repaint, so a read that arrived late would
        // still be counted before the check.
        QTest::qWait(3 * TSiteListModel::kRepaintIntervalMs);
        QCOMPARE(reads.count(), 0);

        site.SetStatus(TSiteStatus::Idle);
        const TRunRecord run = runOf(site.Definition().SiteID, TRunKind::Download,
                                     TRunOutcome::Failure, kNow, "Connection refused");
        // The end of the run, followed by one notification, is expected to cause exactly one read
        // of the records.
        model().RunEnded(site, run);
        site.NotifyObservers();
        QTRY_COMPARE_WITH_TIMEOUT(reads.count(), 1, 2000);
        QCOMPARE(panel("LastFailureLabel"),
                 "Last failure: " + text(FormatLocalDayTime(kNow)) + ": Connection refused");
    }

    // An empty ownThreshold stores no per-site value, so the option's 7 days applies. The last row
    // expects a one-day-old copy to count as stale when the stored threshold cannot be read as a
    // number.
    void staleBadgeMarksOnlySitesWithoutAFreshCopy_data() {
        QTest::addColumn<bool>("downloads");
        QTest::addColumn<int>("copyAgeDays"); // -1: no copy
        QTest::addColumn<QString>("ownThreshold");
        QTest::addColumn<bool>("stale");
        QTest::newRow("downloads, no copy yet") << true << -1 << "" << true;
        QTest::newRow("never downloads, no copy") << false << -1 << "" << false;
        QTest::newRow("copy older than the option's 7 days") << true << 8 << "" << true;
        QTest::newRow("copy within 7 days") << true << 6 << "" << false;
        QTest::newRow("own threshold of 30 days") << true << 8 << "30" << false;
        QTest::newRow("own threshold that does not read") << true << 1 << "soon" << true;
    }
    void staleBadgeMarksOnlySitesWithoutAFreshCopy() {
        QFETCH(bool, downloads);
        QFETCH(int, copyAgeDays);
        QFETCH(QString, ownThreshold);
        QFETCH(bool, stale);
        const int32_t id = storeSite("site", downloads).Definition().SiteID;
        storeSite("fresh neighbour", false);
        if (copyAgeDays >= 0)
            copyOf(id, kNow - copyAgeDays * kDay, 1, true);
        if (!ownThreshold.isEmpty())
            WriteSiteSetting(DatabaseConnection(), id, "StaleAfterDays",
                             ownThreshold.toStdString());
        createForm();
        const QModelIndex picture = model().index(0, TSiteListModel::PictureColumn);
        QCOMPARE(picture.data(TSiteListModel::StaleRole).toBool(), stale);
        // The picture cell's text and tooltip change only when the site is stale, while the status
        // column keeps saying "Idle".
        QCOMPARE(picture.data().toString(),
                 stale ? QString("Idle, no recent verified copy") : QString("Idle"));
        QCOMPARE(picture.data(Qt::ToolTipRole).toString().isEmpty(), !stale);
        QCOMPARE(model().index(0, TSiteListModel::StatusColumn).data().toString(), "Idle");
        QCOMPARE(panel("StaleLabel") != "<hidden>", stale);

        // The badge is painted from the role: the picture's lower right corner turns amber.
        TSiteGridDelegate delegate;
        // Paints one cell into a white 18 by 18 image and returns the colour at pixel (9, 13).
        auto paintedCorner = [&](const QModelIndex& index) {
            QImage image(18, 18, QImage::Format_RGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            QStyleOptionViewItem option;
            option.rect = QRect(0, 0, 18, 18);
            delegate.paint(&painter, option, index);
            painter.end();
            return image.pixelColor(9, 13);
        };
        // Strong red, middling green and little blue. The white background fails on blue, so an
        // unpainted pixel never counts as amber.
        const auto amber = [](const QColor& c) {
            return c.red() > 200 && c.green() > 120 && c.green() < 200 && c.blue() < 80;
        };
        QCOMPARE(amber(paintedCorner(picture)), stale);
        QVERIFY(!amber(paintedCorner(model().index(1, TSiteListModel::PictureColumn))));
    }

    void editorShowsTheLastCopyAndPreviewsTheRule() {
        TKeltroSite& site = storeSite("shop", true);
        const int32_t id = site.Definition().SiteID;
        // Copies 10, 2, 1 and 0 days old. Only the newest has 2 parts and a server digest, so the
        // last-copy line must come from the newest.
        for (int64_t age : {10, 2, 1, 0})
            copyOf(id, kNow - age * kDay, age == 0 ? 2 : 1, age == 0);
        TEditSiteForm form(nullptr, site.Definition());
        QCOMPARE(child<QLabel>(&form, "lblLastCopy")->text(),
                 "Last verified copy: " + text(FormatLocalDayTime(kNow)) +
                     ", 2 parts, checked against the server");
        auto* tabs = child<QTabWidget>(&form, "PropertiesPageControl");
        // Six tabs, with Retention last at index 5.
        QCOMPARE(tabs->count(), 6);
        QCOMPARE(tabs->tabText(5), "Retention");

        auto* preview = child<QTreeWidget>(&form, "lvRetentionPreview");
        // Collects column 3 of each preview row, newest first.
        auto marks = [&] {
            QStringList result;
            for (int i = 0; i < preview->topLevelItemCount(); ++i)
                result << preview->topLevelItem(i)->text(3);
            return result;
        };
        // Newest first; no count in use keeps everything.
        QCOMPARE(preview->topLevelItemCount(), 4);
        QCOMPARE(preview->topLevelItem(0)->text(0), text(FormatLocalTimestamp(kNow)));
        QCOMPARE(marks(), QStringList({"kept", "kept", "kept", "kept"}));
        child<QSpinBox>(&form, "edtKeepLast")->setValue(1);
        // Keeping the last 1 leaves only the newest copy.
        QCOMPARE(marks(), QStringList({"kept", "removed", "removed", "removed"}));
        child<QSpinBox>(&form, "edtKeepDaily")->setValue(3);
        // Adding three daily copies keeps the copies aged 0, 1 and 2 days, which fall on different
        // local days (see kNow); only the 10-day-old copy is removed.
        QCOMPARE(marks(), QStringList({"kept", "kept", "kept", "removed"}));
        QVERIFY(child<QLabel>(&form, "lblRetentionPreview")
                    ->text()
                    .startsWith("The rule keeps 3 of the 4 recorded copies"));
        // Neither the editor nor its preview stores anything.
        QCOMPARE(setting(id, "Retention"), "");

        // Every caption with an access key leads to its box.
        for (const QLabel* label : tsRetentionLabels(form))
            QVERIFY2(!label->text().contains('&') || label->buddy(), qPrintable(label->text()));
    }

    // box names the control to change, and an empty box changes none. The last three columns give
    // what each key holds in the database afterwards, with empty meaning nothing was stored.
    void okStoresOnlyWhatChangedAndCancelNothing_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("retention");
        QTest::addColumn<QString>("staleAfterDays");
        QTest::addColumn<QString>("healthCheckURL");
        QTest::newRow("rule, OK") << "edtKeepWeekly" << "4" << true << "weekly=4" << "" << "";
        QTest::newRow("rule, Cancel") << "edtKeepWeekly" << "4" << false << "" << "" << "";
        QTest::newRow("threshold, OK") << "edtStaleAfter" << "10" << true << "" << "10" << "";
        // The box shows the option's value; left alone it stores nothing, so that the site
        // follows the option when that changes.
        QTest::newRow("nothing changed, OK") << "" << "" << true << "" << "" << "";
        // The address is typed with spaces around it and is expected to be stored without them.
        QTest::newRow("address, OK") << "edtHealthCheckURL" << " https://hc.example.com/p/abc "
                                     << true << "" << "" << "https://hc.example.com/p/abc";
    }
    // The option is set to 14 before the editor opens, so the stale box shows 14 (checked through
    // shownDays). Only a row that changes that box stores a per-site value.
    void okStoresOnlyWhatChangedAndCancelNothing() {
        QFETCH(QString, box);
        QFETCH(QString, value);
        QFETCH(bool, ok);
        QFETCH(QString, retention);
        QFETCH(QString, staleAfterDays);
        QFETCH(QString, healthCheckURL);
        TOptionsRegistry::Instance().WriteOption("StaleAfterDays", "14");
        const int32_t id = storeSite("shop", true).Definition().SiteID;
        int shownDays = 0;
        // TModalAnswers runs this on the editor that EditSite opens as a modal window. A spin box
        // with the row's name is tried first, then a line edit; an empty box changes nothing
        // before the button is pressed.
        TModalAnswers answers({[&](QWidget* editor) {
            shownDays = child<QSpinBox>(editor, "edtStaleAfter")->value();
            if (auto* count = editor->findChild<QSpinBox*>(box))
                count->setValue(value.toInt());
            else if (!box.isEmpty())
                child<QLineEdit>(editor, box.toUtf8())->setText(value);
            child<QPushButton>(editor, ok ? "OKButton" : "CancelButton")->click();
        }});
        // EditSite is expected to return true only when the editor was closed with OK.
        QCOMPARE(TEditSiteForm::EditSite(nullptr, id), ok);
        QVERIFY(!answers.TimedOut());
        QCOMPARE(shownDays, 14);
        QCOMPARE(text(setting(id, "Retention")), retention);
        QCOMPARE(text(setting(id, "StaleAfterDays")), staleAfterDays);
        QCOMPARE(text(setting(id, "HealthCheckURL")), healthCheckURL);
    }

    // The answers run in order: the editor filled and OK pressed, the error box answered, then the
    // same editor, still open, cancelled. Nothing typed in the first pass, the rename included,
    // may be stored.
    void aBadAddressIsRefusedAndNothingIsStored() {
        TKeltroSite& site = storeSite("shop", true);
        const int32_t id = site.Definition().SiteID;
        bool stayedOpen = false;
        TModalAnswers answers({[&](QWidget* editor) {
                                   child<QSpinBox>(editor, "edtKeepLast")->setValue(3);
                                   child<QLineEdit>(editor, "edtSiteName")->setText("renamed");
                                   child<QLineEdit>(editor, "edtHealthCheckURL")
                                       ->setText("hc.example.com/secret-token");
                                   child<QPushButton>(editor, "OKButton")->click();
                               },
                               PressButton(QMessageBox::Ok),
                               [&](QWidget* editor) {
                                   // After the refusal, the editor is expected to show the
                                   // Retention tab, where the address box lives.
                                   stayedOpen = child<QTabWidget>(editor, "PropertiesPageControl")
                                                    ->currentWidget()
                                                    ->objectName() == "tsRetention";
                                   child<QPushButton>(editor, "CancelButton")->click();
                               }});
        QVERIFY(!TEditSiteForm::EditSite(nullptr, id));
        QVERIFY(!answers.TimedOut());
        QVERIFY(stayedOpen);
        // The box's text is the translated error, which names the field but not the typed text.
        QCOMPARE(answers.Texts(), QStringList{TranslateText("RET_ERR_BADURL")});
        QVERIFY(answers.Texts().value(0).contains("Health-check address"));
        QVERIFY(!answers.Texts().value(0).contains("secret-token"));
        QCOMPARE(setting(id, "Retention"), "");
        QCOMPARE(setting(id, "HealthCheckURL"), "");
        QCOMPARE(site.Definition().SiteName, "shop");
    }

    // A new site gets its id only as it is stored: its settings must land under that id.
    void aNewSiteFromTheExpertEditorKeepsItsSettings() {
        // The wizard's expert button hands over to the editor, which is the second modal window
        // answered.
        createForm();
        TModalAnswers answers({[](QWidget* wizard) {
                                   child<QPushButton>(wizard, "ExpertModeButton")->click();
                               },
                               [](QWidget* editor) {
                                   child<QLineEdit>(editor, "edtSiteName")->setText("fresh");
                                   child<QSpinBox>(editor, "edtKeepLast")->setValue(3);
                                   child<QSpinBox>(editor, "edtStaleAfter")->setValue(2);
                                   child<QPushButton>(editor, "OKButton")->click();
                               }});
        child<QAction>(m_form.get(), "SitesAddAction")->trigger();
        QCOMPARE(answers.Answered(), 2);
        QCOMPARE(model().rowCount(), 1);
        const int32_t id = model().IDOfRow(0);
        QCOMPARE(setting(id, "Retention"), "last=3");
        QCOMPARE(setting(id, "StaleAfterDays"), "2");
        // Nothing may land under id 0, the id the site has before it is stored.
        QCOMPARE(setting(0, "Retention"), "");
    }

private:
    static QList<QLabel*> tsRetentionLabels(TEditSiteForm& form) {
        return child<QWidget>(&form, "tsRetention")->findChildren<QLabel*>();
    }
};

// QTEST_MAIN builds main around the test object. The .moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_MAIN(SiteRecordsViewTests)
#include "SiteRecordsViewTests.moc"
