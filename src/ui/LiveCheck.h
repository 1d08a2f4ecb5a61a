#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
// moc cannot read the C++20 headers behind it, and needs nothing from it.
#ifndef Q_MOC_RUN
#include <QtConcurrent/QtConcurrentRun>
#endif

#include <functional>
#include <stop_token>
#include <string>
#include <type_traits>

class QWidget;

namespace tlv {

// One live check of a window (a probe, an FTP login, a folder listing) on a worker thread, so
// the window stays responsive and can stop it. Only the newest run counts: its result reaches
// the window on the UI thread; a run that was cancelled or replaced keeps running to its end
// (it stops within moments), but nothing of it reaches the window any more.
class TLiveCheck : public QObject {
    Q_OBJECT
public:
    // Hands a step to the UI thread, where it runs only while its run is still the current one.
    using Post = std::function<void(std::function<void()>)>;

    explicit TLiveCheck(QObject* parent);
    // Stops every run and waits for the workers, which then can no longer reach this object.
    ~TLiveCheck() override;

    // Runs `work(stop, post)` on a worker and `done(result)` on the UI thread when it ends,
    // unless Cancel or a newer Start came first.
    template <class Work, class Done> void Start(Work work, Done done);

    // Stops the current run; its result and pending steps are dropped.
    void Cancel();
    bool Running() const { return m_running; }

signals:
    void RunningChanged(bool running);

private:
    // Starts a run: a fresh stop source and sequence number, the running state on.
    unsigned begin();
    // Ends run `sequence`; false when it is no longer the current one.
    bool finish(unsigned sequence);
    Post poster(unsigned sequence);
    void keep(const QFuture<void>& worker);

    std::stop_source m_stop;
    unsigned m_sequence = 0;
    bool m_running = false;
    QList<QFuture<void>> m_workers;
};

template <class Work, class Done> void TLiveCheck::Start(Work work, Done done) {
    using Result = std::invoke_result_t<Work, std::stop_token, Post>;
    const unsigned sequence = begin();
    auto* watcher = new QFutureWatcher<Result>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, sequence, done] {
        watcher->deleteLater();
        if (finish(sequence))
            done(watcher->result());
    });
    QFuture<Result> future = QtConcurrent::run(
        [work = std::move(work), stop = m_stop.get_token(), post = poster(sequence)]() mutable {
            return work(stop, post);
        });
    keep(QFuture<void>(future));
    watcher->setFuture(future);
}

// The error box of a failed check, over `parent`'s window.
void ShowCheckError(QWidget* parent, const std::string& message);

} // namespace tlv
