#include "app/agents/clip_ask_runner.h"

#include "app/utils/text.h"

#include <cstdio>

namespace zephra::agents {

std::string build_recording_attachment_message(std::string_view rec_id, std::string_view summary,
                                               std::string_view operation_description, double duration) {
    std::string rid = utils::trim(rec_id);
    if (rid.rfind("rec_", 0) == 0) rid.erase(0, 4);
    const std::string sum = utils::trim(summary);
    const std::string op = utils::trim(operation_description);

    std::string head = "用户附上了一段录屏，rec_id 是 " + rid;
    if (duration > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", duration);
        head += "，总时长约 ";
        head += buf;
        head += " 秒";
    }
    std::string out = head + "。";
    out += "\n你可以通过 clip_ask_tool(rec_id=\"" + rid +
           "\", question=...) 来询问关于这段录屏的任何问题——它会在内部调用一个独立的视频问答 agent 看图回答。";
    if (!sum.empty())
        out += "\n这段录屏的简介：" + sum;
    else
        out += "\n（这段录屏暂无简介。）";
    if (!op.empty())
        out += "\n下面是这段录屏的结构化操作描述（概述 / 初始状态 / 操作步骤 / 相关示教视频）：\n=== operation_description ===\n" +
               op + "\n=== end ===";
    return out;
}

}  // namespace zephra::agents
