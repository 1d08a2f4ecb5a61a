#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace tlv {

// SIGTERM, SIGINT and SIGHUP (a logout without a session manager, `kill`, Ctrl-C in the
// terminal that started the program) end the program the orderly way, as Exit does: every site
// is aborted, the sites are saved. A signal handler may do almost nothing, so it only writes a
// byte into a pipe that the event loop watches; `onStop` then runs on the GUI thread. A second
// signal while the first is being handled ends the program at once with the signal's default.
// GUI thread; one instance at a time.
class TStopSignals : public QObject {
public:
    explicit TStopSignals(std::function<void()> onStop);
    ~TStopSignals() override;
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

private:
    void readSignal();

    std::function<void()> m_onStop;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace tlv
