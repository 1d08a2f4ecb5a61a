#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

namespace tlv::test {

// Answers the modal windows that the code under test opens, so that no test ever waits on one.
// The answers run in order, one for each modal window that comes up; once the deadline has
// passed, any modal window still open is closed unanswered, and TimedOut() says so.
class TModalAnswers : public QObject {
public:
    using Answer = std::function<void(QWidget* modal)>;

    explicit TModalAnswers(std::vector<Answer> answers,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10));

    int Answered() const { return m_next; }
    bool TimedOut() const { return m_timedOut; }
    // The text of each message box answered, in order.
    const QStringList& Texts() const { return m_texts; }

private:
    void poll();

    std::vector<Answer> m_answers;
    size_t m_next = 0;
    QPointer<QWidget> m_current;
    QStringList m_texts;
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_timedOut = false;
};

// Answers for the common boxes.
TModalAnswers::Answer PressButton(int standardButton);
TModalAnswers::Answer ChooseFile(const QString& path);

} // namespace tlv::test
