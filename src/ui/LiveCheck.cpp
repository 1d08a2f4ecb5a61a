#include "ui/LiveCheck.h"

#include "ui/Localizable.h"

#include <QMessageBox>
#include <QWidget>

namespace tlv {

TLiveCheck::TLiveCheck(QObject* parent) : QObject(parent) {}

TLiveCheck::~TLiveCheck() {
    m_stop.request_stop();
    for (QFuture<void>& worker : m_workers)
        worker.waitForFinished();
}

unsigned TLiveCheck::begin() {
    Cancel();
    m_stop = std::stop_source();
    m_running = true;
    emit RunningChanged(true);
    return ++m_sequence;
}

bool TLiveCheck::finish(unsigned sequence) {
    if (sequence != m_sequence || !m_running)
        return false;
    m_running = false;
    emit RunningChanged(false);
    return true;
}

void TLiveCheck::Cancel() {
    m_stop.request_stop();
    // A new number makes every result and step still on its way from the old run stale.
    ++m_sequence;
    if (m_running) {
        m_running = false;
        emit RunningChanged(false);
    }
}

TLiveCheck::Post TLiveCheck::poster(unsigned sequence) {
    return [this, sequence](std::function<void()> step) {
        // Safe from the worker: the destructor waits for every worker before this object goes.
        QMetaObject::invokeMethod(
            this,
            [this, sequence, step = std::move(step)] {
                if (sequence == m_sequence && m_running)
                    step();
            },
            Qt::QueuedConnection);
    };
}

void TLiveCheck::keep(const QFuture<void>& worker) {
    m_workers.removeIf([](const QFuture<void>& w) { return w.isFinished(); });
    m_workers.append(worker);
}

void ShowCheckError(QWidget* parent, const std::string& message) {
    QMessageBox::critical(parent ? parent->window() : nullptr, TranslateText("APP_TITLE_SE"),
                          QString::fromStdString(message));
}

} // namespace tlv
