#pragma once

// A low-level keyboard or mouse hook on a thread of its own. The system
// calls a low-level hook on the thread that installed it, and only while
// that thread waits for messages: so the thread installs the hook, pumps
// its messages until it is told to quit, and removes the hook before it
// ends. The procedure runs on that thread and answers whether to swallow
// the event; it must be short (the system passes the event on without it
// after about a second).

#include "app/platform/win/win_api.h"
#include "app/utils/start_signal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zephra::platform::win {

class LowLevelHookThread final {
public:
    // `hook_id` is win_api::WH_KEYBOARD_LL or WH_MOUSE_LL.
    LowLevelHookThread(int hook_id, win_api::LowLevelProc proc);
    ~LowLevelHookThread();
    LowLevelHookThread(const LowLevelHookThread&) = delete;
    LowLevelHookThread& operator=(const LowLevelHookThread&) = delete;

    // Starts the thread and waits until the hook is in place. False with
    // `error` set when the system refused the hook (the thread has ended).
    bool start(std::string* error);
    // Ends the message loop, removes the hook and joins the thread.
    void stop();
    bool running() const { return running_; }

private:
    void run();

    const int hook_id_;
    win_api::LowLevelProc proc_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;  // guards thread_id_
    std::uint32_t refused_code_ = 0;
    std::uint32_t thread_id_ = 0;
    utils::StartSignal started_;
};

}  // namespace zephra::platform::win
