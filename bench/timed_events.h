#pragma once

// What the GUI thread spends: its CPU clock, and an application that times
// every event it delivers from its event loop (nested deliveries count
// inside their outer event), in wall time and in the GUI thread's CPU time.
// Events of other threads pass untimed.

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <time.h>

#include <cstring>

namespace zephra::bench {

inline double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class TimedApp final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_ > 0 || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        ++depth_;
        // Noted first: the event may delete its receiver.
        const char* receiver_class = receiver->metaObject()->className();
        const int type = int(event->type());
        QElapsedTimer t;
        t.start();
        const double cpu0 = thread_cpu_ms();
        const bool r = QApplication::notify(receiver, event);
        const double ms = t.nsecsElapsed() / 1e6, cpu = thread_cpu_ms() - cpu0;
        --depth_;
        if (add(ms, cpu)) longest_what = QStringLiteral("%1 to %2").arg(type).arg(QLatin1String(receiver_class));
        // The chat session's queued calls: where a turn's records are
        // written and the store saved.
        if (ms > longest_session_ms && std::strcmp(receiver_class, "zephra::ChatSession") == 0) {
            longest_session_ms = ms;
            longest_session_cpu_ms = cpu;
        }
        return r;
    }
    // Counts work timed outside the event loop (a call made directly) as one event.
    void note(double ms, double cpu, const QString& what) {
        if (add(ms, cpu)) longest_what = what;
    }
    void reset() {
        busy_ms = busy_cpu_ms = 0;
        longest_ms = longest_cpu_ms = 0;
        longest_session_ms = longest_session_cpu_ms = 0;
        longest_what.clear();
    }
    double busy_ms = 0, busy_cpu_ms = 0;
    double longest_ms = 0, longest_cpu_ms = 0;  // the longest event in wall time, and its CPU time
    QString longest_what;                         // its type and receiver's class
    double longest_session_ms = 0, longest_session_cpu_ms = 0;  // of the events to the chat session

private:
    // Whether the event was the longest so far.
    bool add(double ms, double cpu) {
        busy_ms += ms;
        busy_cpu_ms += cpu;
        if (ms <= longest_ms) return false;
        longest_ms = ms;
        longest_cpu_ms = cpu;
        return true;
    }
    int depth_ = 0;
};

}  // namespace zephra::bench
