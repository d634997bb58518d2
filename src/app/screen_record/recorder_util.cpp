#include "app/screen_record/recorder.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/recording_text.h"
#include "app/screen_record/processing.h"
#include "app/screen_record/recorder_p.h"
#include "app/utils/error_kind.h"
#include "app/utils/json_fields.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace zephra::screen_record {

namespace detail {

double to_float(const Json& v, const char* what) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        const char* b = s.c_str();
        while (*b == ' ' || *b == '\t' || *b == '\n') ++b;
        char* end = nullptr;
        errno = 0;
        const double d = std::strtod(b, &end);
        while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
        if (end != b && end && *end == '\0' && errno != ERANGE) return d;
        throw ValueError(std::string("could not convert string to float: '") + s + "' (" + what + ")");
    }
    throw TypeError(std::string(what) + " must be a number");
}

long long to_int(const Json& v, const char* what) {
    if (auto n = utils::whole_number(v, utils::Blanks::space_tab_newline)) return *n;
    if (v.is_number()) throw ValueError(std::string("cannot convert ") + what + " to an integer");
    if (v.is_string())
        throw ValueError(std::string("invalid literal for int() with base 10: '") + v.get<std::string>() + "' (" +
                         what + ")");
    throw TypeError(std::string(what) + " must be a whole number");
}

bool has(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string id_text(const Json& rec_id) {
    if (rec_id.is_string()) return rec_id.get<std::string>();
    if (rec_id.is_null()) return "None";
    return utils::dump_text(rec_id);
}

}  // namespace detail

double _action_sort_key(const Json& action) {
    if (detail::has(action, "timestamp")) return detail::to_float(action["timestamp"], "timestamp");
    if (detail::has(action, "timestamp_start")) return detail::to_float(action["timestamp_start"], "timestamp_start");
    return 0.0;
}

bool is_provisional_id(std::string_view rec_id) { return rec_id.substr(0, PROVISIONAL_ID_PREFIX.size()) == PROVISIONAL_ID_PREFIX; }

std::string frame_file_name(long long id) {
    std::string digits = std::to_string(id < 0 ? -id : id);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "frame_" + std::string(id < 0 ? "-" : "") + digits + ".jpg";
}

std::string processed_dir(const std::string& rec_dir) { return (std::filesystem::path(rec_dir) / "processed").string(); }

}  // namespace zephra::screen_record
