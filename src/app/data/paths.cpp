#include "app/data/paths.h"

#include "app/diag/console.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include "app/utils/private_files.h"
#include "app/utils/text.h"

namespace fs = std::filesystem;

namespace zephra::paths {

namespace {

struct Layout {
    bool dev_mode = false;
    fs::path root;
    fs::path pre_rename_root;
    fs::path session_file;
    fs::path settings_file;
};

struct Account {
    std::optional<std::string> username;
    std::optional<std::string> user_id;
};

fs::path home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::current_path();
}

void print_line(const std::string& line) { diag::console_line(line); }

void fold_in_pre_rename_root(const Layout& l) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(l.pre_rename_root, ec))) return;
    if (!migrate_tree(l.pre_rename_root, l.root)) {
        print_line("[paths] some of '" + l.pre_rename_root.string() + "' couldn't be moved into '" +
                   l.root.string() + "' yet (file in use?) \u2014 will retry on the next launch.");
    }
}

Layout compute_layout() {
    Layout l;
    const char* dev = std::getenv("ZEPHRA_DEV");
    l.dev_mode = dev && std::string_view(dev) == "1";
    const fs::path home = home_folder();
    l.root = home / (l.dev_mode ? ".zephra-dev" : ".zephra");
    l.pre_rename_root = home / ".ovik_cua";
    l.session_file = l.root / "session.json";
    l.settings_file = l.root / "settings.json";
    return l;
}

// The start of the data layout. The data root is the user's alone: its
// folders are made 0700 and its new files 0600 from now on, and a root an
// earlier version made 0755 (or the old root, just folded in) is closed at
// start, with all it holds. A root of another user gets nothing, not even
// the old root's files (the program refuses it at start, see
// app_entry). A folder in it that is not the user's (a link another user
// left while the root was open) is set aside. Nothing here makes the root
// itself. (On Windows the root lies
// in the user's profile folder, which is private already; nothing here
// changes there.)
void settle_layout(const Layout& l) {
    utils::set_private_root(l.root);
    std::string error;
    if (utils::make_folder_private(l.root, error)) {
        fold_in_pre_rename_root(l);
        if (utils::make_folder_private(l.root, error)) {
            // datas/<key>/screen_recordings: deeper folders are settled as
            // they are made or written into.
            utils::settle_private_tree(l.root, 3);
            return;
        }
    }
    print_line("[paths] couldn't make '" + l.root.string() + "' private to this user: " + error);
}

Layout& layout_storage() {
    static Layout l = [] {
        Layout computed = compute_layout();
        settle_layout(computed);
        return computed;
    }();
    return l;
}

const Layout& layout() { return layout_storage(); }

std::mutex& account_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const Account>& account_slot() {
    static std::shared_ptr<const Account> a = std::make_shared<Account>();
    return a;
}
std::shared_ptr<const Account> account() {
    std::lock_guard<std::mutex> lock(account_mutex());
    return account_slot();
}

std::optional<std::string> trimmed_or_nothing(std::string_view s) {
    std::string t = utils::trim(s);
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> data_key(const Account& a) {
    if (a.user_id) return a.user_id;
    if (a.username) return a.username;
    return std::nullopt;
}

fs::path folder_for(const std::optional<std::string>& key) {
    if (!key) return layout().root;
    return layout().root / "datas" / data_key_folder_name(*key);
}

std::function<void(double)>& retry_sleeper() {
    static std::function<void(double)> s = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    return s;
}

// One rename that never replaces an existing destination.
bool rename_no_replace(const fs::path& src, const fs::path& dst) {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File system without no-replace renames: check, then rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dst, ec))) return false;
    return ::rename(src.c_str(), dst.c_str()) == 0;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void fold_in_legacy_items(const fs::path& dest_dir) {
    const fs::path& root = layout().root;
    std::error_code ec;
    if (fs::equivalent(dest_dir, root, ec) || dest_dir == root) return;
    for (std::string_view name : LEGACY_PER_USER_ITEMS) {
        const fs::path src = root / name;
        if (!exists_no_follow(src)) continue;
        if (!migrate_tree(src, dest_dir / name)) {
            print_line("[paths] some of '" + src.string() +
                       "' couldn't be moved into the user data dir yet (file in use?) \u2014 will "
                       "retry on the next launch.");
        }
    }
}

}  // namespace

bool DEV_MODE() { return layout().dev_mode; }
const fs::path& ROOT() { return layout().root; }
const fs::path& SESSION_FILE() { return layout().session_file; }
const fs::path& SETTINGS_FILE() { return layout().settings_file; }

std::string data_key_folder_name(std::string_view key) {
    const bool dots = key == "." || key == "..";
    const bool unsafe = dots || key.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (!unsafe) return std::string(key);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\' || c == '\0' || c == '%' || (dots && c == '.')) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

fs::path user_data_dir() { return folder_for(data_key(*account())); }
fs::path conversations_file() { return user_data_dir() / "conversations.data"; }
fs::path legacy_conversations_file() { return user_data_dir() / "conversations.json"; }
fs::path todos_dir() { return user_data_dir() / "todos"; }
fs::path legacy_todos_file() { return user_data_dir() / "todos.json"; }
fs::path recordings_dir() { return user_data_dir() / "screen_recordings"; }
fs::path scripts_dir() { return user_data_dir() / "scripts"; }

bool set_current_user(std::string_view username, const std::optional<std::string>& user_id) {
    auto next = std::make_shared<Account>();
    next->username = trimmed_or_nothing(username);
    next->user_id = user_id ? trimmed_or_nothing(*user_id) : std::nullopt;
    const auto key = data_key(*next);
    {
        std::lock_guard<std::mutex> lock(account_mutex());
        account_slot() = next;
    }
    if (!key) return true;
    const fs::path dir = folder_for(key);
    std::error_code ec;
    utils::create_folders(dir, ec);
    if (ec || !is_folder(dir)) {
        print_line("[paths] couldn't create the user data dir '" + dir.string() +
                   "': " + (ec ? ec.message() : std::string("not a folder")));
        return false;
    }
    fold_in_legacy_items(dir);
    return true;
}

void clear_current_user() {
    std::lock_guard<std::mutex> lock(account_mutex());
    account_slot() = std::make_shared<Account>();
}

std::optional<std::string> current_username() { return account()->username; }
std::optional<std::string> current_user_id() { return account()->user_id; }

bool migrate_user_data_dir(std::string_view old_key, std::string_view new_key) {
    const std::string o = utils::trim(old_key), n = utils::trim(new_key);
    if (o.empty() || n.empty() || o == n) return false;
    const fs::path datas = layout().root / "datas";
    const fs::path from = datas / data_key_folder_name(o), to = datas / data_key_folder_name(n);
    if (from == to) return false;
    if (!is_folder(from) || exists_no_follow(to)) return false;
    return rename_no_replace(from, to);
}

namespace detail {
bool rename_with_retry(const fs::path& src, const fs::path& dst, int attempts) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (rename_no_replace(src, dst)) return true;
        if (attempt < attempts) retry_sleeper()(0.25 * attempt);
    }
    return false;
}
}  // namespace detail

bool migrate_tree(const fs::path& src, const fs::path& dst) {
    if (!exists_no_follow(src)) return true;
    const bool src_is_folder = is_folder(src);
    if (exists_no_follow(dst)) {
        if (!src_is_folder) return true;  // the destination is the valid copy
    } else {
        if (detail::rename_with_retry(src, dst)) return true;
        if (!src_is_folder) return false;
    }
    // Merge the folder entry by entry, so one locked item holds back nothing
    // else.
    std::error_code ec;
    utils::create_folders(dst, ec);
    if (ec || !is_folder(dst)) return false;
    bool all_moved = true;
    std::vector<fs::path> entries;
    fs::directory_iterator it(src, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        entries.push_back(it->path().filename());
    }
    for (const auto& name : entries)
        if (!migrate_tree(src / name, dst / name)) all_moved = false;
    if (!all_moved) return false;
    return fs::remove(src, ec) && !ec;
}

void reload_for_tests() {
    Layout fresh = compute_layout();
    layout_storage() = fresh;
    settle_layout(fresh);
    clear_current_user();
}

void set_retry_sleep_for_tests(std::function<void(double)> sleeper) {
    retry_sleeper() = std::move(sleeper);
}

}  // namespace zephra::paths
