#include "app/agents/uitars/gui_task.h"

#include "app/agents/agent_base_desk.h"
#include "app/agents/image_refs.h"
#include "app/agents/model_ids.h"
#include "app/agents/uitars/py_literal.h"
#include "app/data/paths.h"
#include "app/net/wire_line.h"
#include "app/net/wire_settings.h"
#include "app/utils/private_files.h"
#include "app/utils/atomic_file.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <QDateTime>
#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace zephra::agents::uitars {

namespace {

void say(const std::string& line) { diag::console_line(line); }

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string lower_trim(const std::string& s) { return QString::fromStdString(utils::trim(s)).toLower().toStdString(); }

}  // namespace

std::string dump_file_name(int step, std::pair<int, int> sent, std::pair<int, int> screen) {
    char num[32];
    std::snprintf(num, sizeof num, "%03d", step);
    return std::string("step_") + num + "_" + std::to_string(sent.first) + "x" + std::to_string(sent.second) + "_from_" +
           std::to_string(screen.first) + "x" + std::to_string(screen.second) + ".jpg";
}

GuiTaskResult run_gui_task(const std::optional<std::string>& task_arg, const std::optional<std::string>& model_arg) {
    const std::string task = utils::trim(task_arg.value_or(""));
    const std::string base_url = uitars_endpoint_for("").base_url;
    const std::string api_key = wire_settings::UITARS_API_KEY;

    std::string family = utils::trim(env("UITARS_FAMILY").value_or(""));
    if (family.empty()) family = std::string(ModelFamily::UI_TARS_V1_5);
    const std::string steps_text = env("UITARS_MAX_STEPS").value_or("100");
    int max_steps = 0;
    {
        const std::string t = utils::trim(steps_text);
        size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos)
            throw std::invalid_argument("invalid literal for int() with base 10: " + quoted_form(steps_text));
        max_steps = std::stoi(t);
    }
    const auto marker = env("UITARS_SHOW_MARKER");
    const std::string m = marker ? lower_trim(*marker) : "";
    const bool show_marker = !(marker && (m == "0" || m == "f" || m == "n" || m == "no" || m == "off" || m == "false"));
    double image_scale = 0.5;
    if (const auto s = env("UITARS_IMAGE_SCALE"))
        if (auto v = parse_number_text(*s)) image_scale = *v;

    std::optional<std::filesystem::path> dump_root;
    if (const auto d = env("UITARS_DUMP_DIR")) {
        if (!utils::trim(*d).empty()) {
            std::string p = *d;
            if (p.starts_with("~")) p = QDir::homePath().toStdString() + p.substr(1);
            dump_root = std::filesystem::path(p);
        }
    } else {
        dump_root = paths::user_data_dir() / "uitars_dump";
    }

    GuiTaskResult result;
    if (task.empty()) {
        result.status = "no_op";
    } else {
        auto op = make_operator(show_marker);
        GUIAgentModelOptions o;
        o.base_url = base_url;
        o.api_key = api_key;
        o.model_name = model_arg && !utils::trim(*model_arg).empty() ? *model_arg : std::string("ui-tars");
        o.family = family;
        o.wire_line = std::make_shared<wire_line::WireClient>(wire_line::make_uitars_wire_line(base_url));
        auto model = std::make_shared<GUIAgentModel>(std::move(o));

        GUIAgent::Options options;
        options.max_loop_count = max_steps;
        options.image_scale = image_scale;
        if (dump_root) {
            const std::filesystem::path folder =
                *dump_root / QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss").toStdString();
            utils::create_folders(folder);
            say("[uitars] dumping per-step screenshots to " + folder.string());
            options.on_step = [folder](const StepReport& r) {
                if (r.image_bytes.empty()) return;
                try {
                    const auto path = folder / dump_file_name(r.loop, r.image_size, r.screen_size);
                    const auto written = utils::replace_file(path, r.image_bytes);
                    if (!written) throw std::runtime_error(written.error);
                } catch (const std::exception& e) {
                    say(std::string("[uitars] dump failed for step: ") + e.what());
                }
            };
        }
        GUIAgent gui(model, op, options);
        RunResult res = gui.run(task);
        result.status = res.status;
        result.conversations = std::move(res.conversations);
    }

    try {
        const std::string b64 = desk_control()->capture_screenshot_base64(DOWNSCALE_WIDTH, DOWNSCALE_HEIGHT);
        result.screenshot_url = upload_screenshot_b64(b64);
    } catch (const std::exception& e) {
        say(std::string("[uitars] couldn't capture/upload final screenshot: ") + e.what());
    }
    return result;
}

}  // namespace zephra::agents::uitars
