// Runs a chat worker's turn to its end against the loopback gateway, with its
// signals received by an object that lives on a thread of its own.
#pragma once

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/chat/chat_worker.h"
#include "support/gateway_fixture.h"

namespace zephra::test {

// Collects what its slots saw, in arrival order, and whether every slot ran
// on the receiver's own thread.
class WorkerSignalLog final : public QObject {
public:
    std::atomic<bool> off_thread{false};
    void add(std::string s) {
        if (QThread::currentThread() != thread()) off_thread = true;
        std::lock_guard lock(m_);
        got_.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m_);
        return got_;
    }

private:
    std::mutex m_;
    std::vector<std::string> got_;
};

struct WorkerTurnFixture : GatewayFixture {
    QThread receiver_thread;
    WorkerSignalLog receiver;

    void SetUp() override {
        GatewayFixture::SetUp();
        reset_chat_agent_makers();  // the worker's own agents
        receiver_thread.start();
        receiver.moveToThread(&receiver_thread);
    }
    void TearDown() override {
        receiver_thread.quit();
        receiver_thread.wait();
        reset_chat_agent_makers();
        GatewayFixture::TearDown();
    }
    // The chat calls go to the gateway fake.
    void point_at_fake() {
        fake.start();
        write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
    }

    // Starts the worker, whose signals the caller has connected to
    // `receiver`, and runs its turn to the end (the test thread waits in an
    // event loop); returns what the receiver saw once every queued slot ran.
    std::vector<std::string> run_to_end(ChatWorker& w, const std::function<void()>& while_running = {}) {
        QEventLoop loop;
        QObject::connect(&w, &QThread::finished, &loop, &QEventLoop::quit);
        ::testing::internal::CaptureStdout();
        w.start();
        if (while_running) while_running();
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // a hung turn fails below instead of hanging ctest
        if (w.isRunning()) loop.exec();
        EXPECT_TRUE(w.wait(60000)) << "the turn did not end";
        ::testing::internal::GetCapturedStdout();
        QMetaObject::invokeMethod(&receiver, [] {}, Qt::BlockingQueuedConnection);  // drain the receiver's queue
        EXPECT_FALSE(receiver.off_thread) << "a slot ran off the receiver's thread";
        return receiver.snapshot();
    }

    // The gateway request bodies sent to the chat stream, in order.
    std::vector<nlohmann::ordered_json> chat_bodies() const {
        std::vector<nlohmann::ordered_json> out;
        for (const Recorded& r : fake.requests())
            if (r.path == kStreamPath) out.push_back(nlohmann::ordered_json::parse(r.body));
        return out;
    }
};

}  // namespace zephra::test
