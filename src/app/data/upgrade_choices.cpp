#include "app/data/upgrade_choices.h"
#include "app/utils/private_files.h"
#include "app/utils/file_read.h"
#include "app/utils/json_parse.h"
#include "app/utils/time_text.h"

#include <QLoggingCategory>

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/data/paths.h"
#include "app/utils/atomic_file.h"
#include "app/utils/text.h"

namespace zephra::upgrade_choices {

namespace {

Q_LOGGING_CATEGORY(updater_log, "zephra.updater")

bool is_text_equal(const Json& v, std::string_view text) {
    return v.is_string() && v.get_ref<const std::string&>() == text;
}

}  // namespace

const std::filesystem::path& PREFS_PATH() {
    static const std::filesystem::path path = paths::ROOT() / "upgrade_choices.json";
    return path;
}

std::string today_local_date() {
    return utils::time_text(std::chrono::system_clock::now(), "%Y-%m-%d");
}

Json _load() {
    const utils::FileRead read = utils::read_whole_file(PREFS_PATH());
    if (!read.ok()) return Json::object();
    const std::string& bytes = read.bytes;
    if (!utils::is_valid_utf8(bytes) || bytes.rfind("\xEF\xBB\xBF", 0) == 0) return Json::object();
    try {
        Json value = utils::parse_json_limited(bytes);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return Json::object();
}

void _save(const Json& data) {
    std::error_code ec;
    utils::create_folders(PREFS_PATH().parent_path(), ec);
    std::string error;
    if (ec) {
        error = ec.message();
    } else {
        const utils::WriteResult w = utils::replace_file(PREFS_PATH(), utils::dump_indented(data, 2));
        if (!w) error = w.error;
    }
    if (!error.empty()) qCWarning(updater_log, "could not save upgrade_choices.json: %s", error.c_str());
}

bool is_suppressed(std::string_view version) {
    if (version.empty()) return false;
    const Json data = _load();
    if (const auto it = data.find("skip_version"); it != data.end() && is_text_equal(*it, version)) return true;
    const auto it = data.find("declined_today");
    // A hand-edited entry that is not an object counts as absent.
    if (it == data.end() || !utils::json_truthy(*it) || !it->is_object()) return false;
    const auto v = it->find("version");
    const auto d = it->find("date");
    return v != it->end() && d != it->end() && is_text_equal(*v, version) &&
           is_text_equal(*d, today_local_date());
}

void mark_skipped(std::string_view version) {
    Json data = _load();
    data["skip_version"] = std::string(version);
    data.erase("declined_today");
    _save(data);
}

void mark_declined_today(std::string_view version) {
    Json data = _load();
    Json declined = Json::object();
    declined["version"] = std::string(version);
    declined["date"] = today_local_date();
    data["declined_today"] = std::move(declined);
    _save(data);
}

void clear_all() {
    _save(Json::object());
}

}  // namespace zephra::upgrade_choices
