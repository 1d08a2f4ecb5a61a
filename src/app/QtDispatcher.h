#pragma once

#include "core/Dispatcher.h"

#include <QObject>

namespace tlv {

// The core's dispatcher on the Qt event loop of the GUI thread. A worker's call waits in the
// core's queue; the first call into an empty queue posts one queued drain to the event loop,
// which runs everything waiting by then. The core's own waits (closing, deleting a site) drain
// the same queue themselves, so nothing in the core ever spins the Qt event loop.
class TQtDispatcher : public QObject, public TLoopDispatcher {
public:
    // GUI thread, before any worker starts.
    TQtDispatcher();
    ~TQtDispatcher() override;

private:
    void drain();
};

} // namespace tlv
