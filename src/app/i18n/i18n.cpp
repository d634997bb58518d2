#include "app/i18n/i18n.h"

#include <cctype>
#include <filesystem>

#include "app/data/paths.h"
#include "app/data/user_options.h"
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
    const Json settings = user_options::read_all_from(settings_file());
    const auto it = settings.find("language");
    if (it == settings.end() || !it->is_string()) return std::string(DEFAULT_LANGUAGE);
    const std::string& code = it->get_ref<const std::string&>();
    return index_of(code) >= 0 ? code : std::string(DEFAULT_LANGUAGE);
}

void save_language(const std::string& lang) {
    // Same rules as every writer of the settings file: re-read, change only
    // "language", replace in one step, never overwrite an unreadable file (the
    // new language then holds for this run only). Failures are not reported.
    try {
        (void)user_options::set_value_in(settings_file(), "language", lang);
    } catch (...) {
    }
}

}  // namespace i18n_detail
}  // namespace zephra
