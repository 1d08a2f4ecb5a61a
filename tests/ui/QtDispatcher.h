#pragma once

#include "core/Dispatcher.h"

#include <QObject>

namespace tlv::test {

// The process's dispatcher driven by Qt's event loop, as the desktop program drives it: the
// workers' events run from a queued call on the UI thread whenever they arrive. Installed for
// the object's lifetime; a window's destruction shuts it down, so each test makes its own.
class TQtDispatcher {
public:
    TQtDispatcher() {
        m_dispatcher.SetWorkArrivedHook([this] {
            QMetaObject::invokeMethod(
                &m_receiver, [this] { m_dispatcher.ProcessPending(); }, Qt::QueuedConnection);
        });
        SetUIDispatcher(&m_dispatcher);
    }
    ~TQtDispatcher() {
        m_dispatcher.Shutdown();
        SetUIDispatcher(nullptr);
    }
    TQtDispatcher(const TQtDispatcher&) = delete;
    TQtDispatcher& operator=(const TQtDispatcher&) = delete;

private:
    // Declared first so it goes last: queued calls die with it.
    QObject m_receiver;
    TLoopDispatcher m_dispatcher;
};

} // namespace tlv::test
