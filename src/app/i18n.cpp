#include "app/i18n.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/paths.h"
#include "app/utils/atomic_file.h"
#include "app/utils/json_text.h"

namespace zephra {

namespace {

int index_of(std::string_view code) {
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
        if (LANGUAGES[i] == code) return static_cast<int>(i);
    return -1;
}

// The active language as an index into LANGUAGES. Written by the GUI thread,
// read by tr on any thread; starts from the settings file at first use.
std::atomic<int>& active_index() {
    static std::atomic<int> index{index_of(i18n_detail::load_language())};
    return index;
}

// The settings file this module reads and writes: always the data layout's,
// never a location override of the settings store.
const std::filesystem::path& settings_file() {
    static const std::filesystem::path path = paths::SETTINGS_FILE();
    return path;
}

enum class ReadStatus { Missing, Ok, Unreadable };

// Reads the settings file as JSON. A file that exists but cannot be read, is
// not UTF-8 JSON or starts with a byte-order mark is Unreadable.
ReadStatus read_settings(Json& out) {
    std::error_code ec;
    if (!std::filesystem::exists(settings_file(), ec)) return ec ? ReadStatus::Unreadable : ReadStatus::Missing;
    std::ifstream in(settings_file(), std::ios::binary);
    if (!in) return ReadStatus::Unreadable;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return ReadStatus::Unreadable;
    const std::string bytes = ss.str();
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return ReadStatus::Unreadable;
    try {
        out = Json::parse(bytes);
    } catch (const std::exception&) {
        return ReadStatus::Unreadable;
    }
    return ReadStatus::Ok;
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string_view lookup(std::string_view key, int lang) {
    const auto& cat = i18n_detail::catalog();
    const auto it = cat.find(key);
    if (it == cat.end()) return key;
    const std::string_view active = lang == 1 ? it->second.zh : it->second.en;
    if (!active.empty()) return active;
    if (!it->second.en.empty()) return it->second.en;
    return key;
}

}  // namespace

std::string language_name(std::string_view code) {
    if (code == "en") return "English";
    if (code == "zh") return "中文";
    return std::string(code);
}

std::string fill_placeholders(std::string_view text, const TrValues& values) {
    std::string out;
    out.reserve(text.size());
    const std::string unchanged(text);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '{') {
            if (i + 1 < text.size() && text[i + 1] == '{') {
                out.push_back('{');
                i += 2;
                continue;
            }
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos) return unchanged;
            const std::string_view name = text.substr(i + 1, close - i - 1);
            if (name.empty() || all_digits(name) || name.find('{') != std::string_view::npos)
                return unchanged;
            const TrValue* value = nullptr;
            for (const auto& [n, v] : values)
                if (n == name) value = &v;  // a repeated name: the last one given wins
            if (!value) return unchanged;
            out += value->text;
            i = close + 1;
        } else if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out.push_back('}');
                i += 2;
                continue;
            }
            return unchanged;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::string tr(std::string_view key, const TrValues& values) {
    const int lang = active_index().load(std::memory_order_acquire);  // read once per call
    const std::string_view text = lookup(key, lang);
    if (values.empty()) return std::string(text);
    return fill_placeholders(text, values);
}

QString qtr(std::string_view key, const TrValues& values) {
    return QString::fromStdString(tr(key, values));
}

std::string current_language() {
    return std::string(LANGUAGES[static_cast<std::size_t>(active_index().load(std::memory_order_acquire))]);
}

void set_language(const std::string& lang) {
    i18n().set_language(lang);
}

LanguageManager::LanguageManager() : QObject(nullptr) {
    active_index();  // read the stored language now, at start-up
}

std::string LanguageManager::language() const {
    return current_language();
}

void LanguageManager::set_language(const std::string& lang) {
    const int index = index_of(lang);
    if (index < 0) return;
    if (index == active_index().load(std::memory_order_acquire)) return;
    // Stored before the save and the signal, so every slot that calls tr
    // already gets the new language.
    active_index().store(index, std::memory_order_release);
    i18n_detail::save_language(lang);
    emit language_changed(QString::fromStdString(lang));
}

LanguageManager& i18n() {
    static LanguageManager* manager = new LanguageManager();  // lives for the whole process
    return *manager;
}

namespace i18n_detail {

std::string load_language() {
    Json settings;
    if (read_settings(settings) != ReadStatus::Ok || !settings.is_object()) return std::string(DEFAULT_LANGUAGE);
    const auto it = settings.find("language");
    if (it == settings.end() || !it->is_string()) return std::string(DEFAULT_LANGUAGE);
    const std::string& code = it->get_ref<const std::string&>();
    return index_of(code) >= 0 ? code : std::string(DEFAULT_LANGUAGE);
}

void save_language(const std::string& lang) {
    try {
        std::error_code ec;
        std::filesystem::create_directories(settings_file().parent_path(), ec);
        if (ec) return;
        Json settings;
        const ReadStatus status = read_settings(settings);
        // An unreadable file is left as it is: the other settings in it could
        // still be repaired, and the new language holds for this run.
        if (status == ReadStatus::Unreadable) return;
        if (status == ReadStatus::Missing || !settings.is_object()) settings = Json::object();
        settings["language"] = lang;
        utils::replace_file(settings_file(), utils::dump_indented(settings, 2));
    } catch (...) {
        // Saving the language never fails to the caller.
    }
}

}  // namespace i18n_detail
}  // namespace zephra
