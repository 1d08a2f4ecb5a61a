#include "app/QtDispatcher.h"

#include <QtGlobal>

#include <exception>

namespace tlv {

TQtDispatcher::TQtDispatcher() {
    // Posting once per empty-to-busy change keeps a chatty worker from flooding the event loop
    // with one event per progress report: the drain takes whatever has piled up meanwhile.
    SetWorkArrivedHook([this] {
        QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
    });
}

TQtDispatcher::~TQtDispatcher() {
    Shutdown();
    SetWorkArrivedHook(nullptr);
}

void TQtDispatcher::drain() {
    // An error must not cross the event loop. A posted call that raises has nobody to hand its
    // error to; the calls behind it stay queued and no new drain would be posted for them, so
    // this one goes on with them.
    for (;;) {
        try {
            ProcessPending();
            return;
        } catch (const std::exception& e) {
            qWarning("tolvane: a posted call failed: %s", e.what());
        } catch (...) {
            qWarning("tolvane: a posted call failed");
        }
    }
}

} // namespace tlv
