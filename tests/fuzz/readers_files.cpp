// Readers of files another program (or a damaged disk) may have written:
// the conversation store, settings, checklists, recording files, and the
// file editor's edit of a file of any content.

#include "readers.h"

#include "app/agents/history_keeper.h"
#include "app/agents/providers/relay_envelopes.h"
#include "app/data/storage.h"
#include "app/data/todos.h"
#include "app/data/user_options.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/recording_text.h"
#include "app/tools/checklist/checklist_load.h"
#include "app/tools/files/patch_doc.h"
#include "app/utils/error_kind.h"
#include "app/utils/json_text.h"

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zephra::fuzz {

void feed_patch_doc(std::string_view bytes) {
    // The file's content, the text to replace and its replacement.
    const auto pieces = split_pieces(bytes, 3);
    const std::string path = scratch_dir() + "/edit/file.txt";
    write_bytes(path, pieces[0]);
    tools::PatchDocTool tool;
    Json input = Json::object();
    input["file_path"] = path;
    input["old_string"] = pieces[1];
    input["new_string"] = pieces[2];
    (void)utils::dump_text(tool.execute(input));
    (void)tools::PatchDocTool::add_line_numbers(pieces[0]);
}

void feed_conversation_store(std::string_view bytes) {
    const fs::path dir = scratch_dir() + "/store";
    std::error_code ec;
    fs::remove_all(dir, ec);
    const fs::path file = dir / "conversations.data";
    write_bytes(file.string(), bytes);
    set_conv_file(file);
    ConversationStore store;
    store.load();
    for (const auto& c : store.conversations) {
        std::string text;
        c->write_json(text);
        if (!c->history_keeper) continue;
        try {
            (void)agents::providers::internal_items_to_relay_envelopes(
                agents::items_to_json(c->history_keeper->get_model_input()));
        } catch (const std::invalid_argument&) {
            // Items the gateway has no form for are refused so.
        }
    }
    store.save();
}

void feed_settings(std::string_view bytes) {
    const fs::path file = scratch_dir() + "/settings/settings.json";
    write_bytes(file.string(), bytes);
    user_options::set_settings_file_override(file);
    (void)user_options::read_all();
    (void)user_options::get("language");
    (void)user_options::get_job_runner_model();
    (void)user_options::get_streamer_mode();
    (void)user_options::get_assistant_markdown_enabled();
    (void)user_options::get_developer_code();
    (void)user_options::is_developer_mode();
    user_options::reset_developer_mode_cache_for_tests();
    (void)user_options::set_value("fuzz_key", Json("value"));
}

void feed_checklist(std::string_view bytes) {
    const fs::path dir = scratch_dir() + "/todos";
    todos::set_todos_dir(dir);
    write_bytes((dir / "conv.json").string(), bytes);
    tools::ChecklistLoadTool tool;
    tools::SharedToolState state;
    state.conv_id = "conv";
    (void)utils::dump_text(tool.execute(Json::object(), &state));
}

void feed_recording_files(std::string_view bytes) {
    // meta.json, then actions.json.
    const auto pieces = split_pieces(bytes, 2);
    const std::string rec = scratch_dir() + "/recordings/rec_fuzz";
    write_bytes(rec + "/original/meta.json", pieces[0]);
    write_bytes(rec + "/original/actions.json", pieces[1]);
    // Text that is not UTF-8, and a meta file that holds something else than
    // an object, reach the caller as a ValueError or TypeError, which the
    // processing reports.
    Json meta;
    Json actions;
    try {
        meta = screen_record::load_recording_meta(rec);
    } catch (const std::invalid_argument&) {
    }
    try {
        actions = screen_record::load_actions(rec);
    } catch (const std::invalid_argument&) {
        return;
    }
    Json frames = Json::array();
    if (meta.is_object() && meta.contains("frames") && meta["frames"].is_array()) frames = meta["frames"];
    // A recording whose records cannot be described fails its processing,
    // which reports it.
    try {
        const auto ids = screen_record::select_keyframe_ids(frames, actions);
        (void)screen_record::format_recording_description(frames, actions, ids);
    } catch (const std::invalid_argument&) {
        // A record of the wrong kind.
    } catch (const std::out_of_range&) {
        // A record without a member its kind needs.
    }
}

}  // namespace zephra::fuzz
