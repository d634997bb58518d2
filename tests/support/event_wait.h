// Waiting on the GUI thread for something the event loop brings about.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace zephra::test {

// Runs the event loop until `pred` holds or `ms` pass; true when it held.
template <class P>
bool wait_until(P pred, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace zephra::test
