#pragma once

#include "ui/Localizable.h"

#include <QDialog>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tlv {

class TKeltroSite;
class TLiveCheck;
struct TBackupArchives;
struct TBackupListOutcome;
struct TKeltroBackupEntry;

// The backup administration window of one site: the backup records the site holds, and the
// download of a complete one. The remote calls run on a worker while the window shows that it
// is working; hiding the window or starting another request stops the running one, and a result
// that arrives after that is dropped. The site is kept by its id and looked up whenever it is
// needed, so sites added or deleted meanwhile never make the window act on another site.
class TBackupListForm : public QDialog, public ILocalizable {
    Q_OBJECT
public:
    explicit TBackupListForm(QWidget* parent = nullptr);
    // Stops a request still running and waits for its worker, which ends within moments.
    ~TBackupListForm() override;

    // Shows the window (not modal) for the site with that id and asks it for its backups.
    void ShowForSite(int32_t siteID);
    int32_t SiteID() const { return m_siteID; }
    // A request runs and the window waits for it.
    bool Busy() const;

    void LocalizeForm() override;

    // Asks the site afresh for its backups; stops a request still running.
    void btnRefreshClick();
    // Queues the download of the selected backup when it is complete; does nothing without a
    // listed backup selected or while a request runs.
    void btnDownloadClick();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setBusy(bool busy);
    void refreshDone(const TBackupListOutcome& outcome);
    void downloadDone(const TBackupArchives& archives);
    void fillGrid();
    void placeLoadingPanel();
    // The shown site as the site manager holds it now; null when it has been deleted.
    const TKeltroSite* site() const;
    // The title names the site, when there still is one.
    void showCaption(const TKeltroSite* s);
    // Tells the user that the site has gone and closes the window: it has nothing left to act on.
    void siteGone();

    int32_t m_siteID = 0;
    std::vector<TKeltroBackupEntry> m_backups;
    // The server's API version once it told it; later downloads do not ask again.
    std::string m_apiVersion;
    // The running request: hiding the window or a new request stops it and drops its result.
    TLiveCheck* m_check;
    bool m_widened = false;

    QTableWidget* BackupsGrid;
    QLabel* LoadingPanel;
    QWidget* Panel2;
    QPushButton* btnDownload;
    QPushButton* btnRefresh;
};

} // namespace tlv
