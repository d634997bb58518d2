#pragma once

// Interface languages and translation.
//
// tr(key, values) gives the key's text in the active language ("en" or "zh"),
// else its English text, else the key itself, and fills "{name}" placeholders
// from the named values. The process-wide language manager holds the active
// language, restores it from "settings.json" at first use, saves every change
// there under "language" and announces it through `language_changed`, to which
// widgets connect their re-translation.
//
// Threads: the manager lives on the GUI thread and only the GUI thread calls
// set_language. tr and current_language may be called from any thread: the
// catalog never changes and the active language is held atomically.

#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zephra {

inline constexpr std::array<std::string_view, 2> LANGUAGES{"en", "zh"};
inline constexpr std::string_view DEFAULT_LANGUAGE = "en";

// Display name of a language code, in its own language ("English", "中文");
// the code itself for an unknown code.
std::string language_name(std::string_view code);

// One named value for a placeholder, rendered as plain text.
struct TrValue {
    std::string text;
    TrValue(std::string s) : text(std::move(s)) {}
    TrValue(std::string_view s) : text(s) {}
    TrValue(const char* s) : text(s) {}
    TrValue(const QString& s) : text(s.toStdString()) {}
    template <std::integral T>
    TrValue(T v) : text(std::to_string(v)) {}
    TrValue(const std::exception& e) : text(e.what()) {}
};
using TrValues = std::vector<std::pair<std::string, TrValue>>;

// The active language's text for `key`, filled from `values` when any are
// given (see fill_placeholders).
std::string tr(std::string_view key, const TrValues& values = {});
// The same as a QString, for widgets.
QString qtr(std::string_view key, const TrValues& values = {});

// Fills "{name}" from `values`; "{{" and "}}" are literal braces. When a
// placeholder names a value not given, has no name or a numeric name, or a
// brace stands alone, `text` comes back unchanged (never partly filled).
std::string fill_placeholders(std::string_view text, const TrValues& values);

std::string current_language();
void set_language(const std::string& lang);

class LanguageManager final : public QObject {
    Q_OBJECT
public:
    // The active code; always one of LANGUAGES.
    std::string language() const;
    // Changes, saves and announces the language. Codes outside LANGUAGES and
    // the active code itself are ignored (no save, no signal). GUI thread only.
    void set_language(const std::string& lang);

    // Index of the active code in LANGUAGES; what tr reads.
    int language_index() const { return lang_.load(std::memory_order_acquire); }

signals:
    // Emitted after each effective change, once the new code is active.
    void language_changed(const QString& code);

private:
    friend LanguageManager& i18n();
    LanguageManager();

    std::atomic<int> lang_{0};
};

// The one language manager; made on first use (which start-up does on the
// GUI thread, before any window exists) with the language stored in the
// settings file.
LanguageManager& i18n();

namespace i18n_detail {

struct CatalogEntry {
    std::string_view en;
    std::string_view zh;
};
using CatalogMap = std::unordered_map<std::string_view, CatalogEntry>;

// The catalog table (i18n_catalog.cpp); built once, never changed.
const CatalogMap& catalog();

// The stored "language" of the settings file if valid, else "en".
std::string load_language();
// Writes "language" into the settings file; failures are swallowed and an
// unreadable file is left untouched.
void save_language(const std::string& lang);

}  // namespace i18n_detail
}  // namespace zephra
