#include "app/platform/win/win_input_hook.h"

namespace zephra::platform::win {

LowLevelHookThread::LowLevelHookThread(int hook_id, win_api::LowLevelProc proc)
    : hook_id_(hook_id), proc_(std::move(proc)) {}

LowLevelHookThread::~LowLevelHookThread() { stop(); }

bool LowLevelHookThread::start(std::string* error) {
    if (thread_.joinable()) return running_;
    started_.reset();
    thread_ = std::thread([this] { run(); });
    if (started_.wait()) return true;
    thread_.join();
    if (error) *error = "the system refused the hook (error " + std::to_string(refused_code_) + ")";
    return false;
}

void LowLevelHookThread::run() {
    // The queue must exist before anybody may post the quit message to it.
    win_api::ensure_message_queue();
    const std::uint32_t me = win_api::current_thread_id();
    const win_api::Hhook hook = win_api::set_low_level_hook(hook_id_, proc_);
    {
        std::lock_guard lock(mutex_);
        thread_id_ = me;
        if (!hook) {
            refused_code_ = win_api::last_error();
        } else {
            running_ = true;
        }
    }
    started_.answer(hook != 0);
    if (!hook) return;
    while (win_api::get_message() > 0) {
    }
    win_api::unhook(hook);
    running_ = false;
}

void LowLevelHookThread::stop() {
    if (!thread_.joinable()) return;
    std::uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = thread_id_;
    }
    // The loop ends at the quit message; a thread that already ended (its
    // loop failed) has no queue left, and joining it is enough.
    win_api::post_quit_to_thread(id);
    thread_.join();
}

}  // namespace zephra::platform::win
