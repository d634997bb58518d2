#include "app/tools/shell/shell_run.h"
#include "app/utils/private_files.h"
#include "app/utils/time_text.h"

#include <QRegularExpression>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "app/platform/link_launch.h"
#include "app/data/paths.h"
#include "app/platform/os_facts.h"
#include "app/platform/subprocess.h"

extern char** environ;

namespace zephra::tools {

namespace {

// White space as the rest of the program trims it (utils::is_unicode_space).
#define ZEPHRA_WS R"(\t\n\x{0B}\f\r\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
constexpr const char* kInlinePattern =
    "^[" ZEPHRA_WS "]*"
    "(?P<cd>cd(?:[" ZEPHRA_WS "]+/d)?[" ZEPHRA_WS "]+(?:\"[^\"\\n]*\"|[^" ZEPHRA_WS "]+)[" ZEPHRA_WS
    "]*&&[" ZEPHRA_WS "]*)?"
    "(?P<py>(?:py|python[^" ZEPHRA_WS "]*)(?:[" ZEPHRA_WS "]+-\\w+)*)"
    "[" ZEPHRA_WS "]+-c[" ZEPHRA_WS "]+\"(?P<script>.+)\"(?P<trail>[^\"\\n]*)$";
#undef ZEPHRA_WS

const QRegularExpression& inline_py_re() {
    static const QRegularExpression re(QString::fromUtf8(kInlinePattern),
                                       QRegularExpression::DotMatchesEverythingOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

std::mutex g_limit_mutex;
std::optional<std::chrono::milliseconds> g_limit_override;

std::chrono::milliseconds command_limit() {
    std::lock_guard lock(g_limit_mutex);
    return g_limit_override ? *g_limit_override : std::chrono::milliseconds(SHELL_COMMAND_LIMIT);
}

// The script as the POSIX shell hands it to the interpreter: inside double
// quotes a backslash escapes only $ ` " \ and a line break (which it removes
// together with the backslash). Nothing when the script holds an unescaped $
// or ` that the shell would expand: such a command is left as it is.
// cmd.exe passes the text as it is.
std::optional<std::string> shell_unquoted(const std::string& quoted) {
    if constexpr (platform::kIsWindows) return quoted;
    std::string out;
    out.reserve(quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '$' || c == '`') return std::nullopt;
        if (c == '\\' && i + 1 < quoted.size()) {
            const char e = quoted[i + 1];
            if (e == '\n') {
                ++i;
                continue;
            }
            if (e == '$' || e == '`' || e == '"' || e == '\\') {
                out.push_back(e);
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// `path` inside double quotes, safe whatever characters it holds.
std::string double_quoted(const std::string& path) {
    if constexpr (platform::kIsWindows) return "\"" + path + "\"";
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Creates a new, uniquely named script file in `dir` holding `script`.
std::filesystem::path write_script_file(const std::filesystem::path& dir, const std::string& script) {
    std::string tmpl = (dir / "inline_XXXXXX.py").string();
    const int fd = ::mkstemps(tmpl.data(), 3);  // created exclusively, mode 0600
    if (fd < 0) throw std::runtime_error("cannot create script file in " + dir.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < script.size()) {
        const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("cannot write script file " + tmpl + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot write script file " + tmpl + ": " + std::strerror(errno));
    return tmpl;
}

std::map<std::string, std::string> child_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    env["PYTHONUTF8"] = "1";
    env["PYTHONIOENCODING"] = "utf-8";
    return env;
}

std::string limit_text(std::chrono::milliseconds limit) {
    return seconds_text(static_cast<double>(limit.count()) / 1000.0);
}

std::string cut_note(const char* stream) {
    return std::string("\n[") + stream + " cut after " + std::to_string(SHELL_OUTPUT_CAP_BYTES) +
           " bytes; the rest was dropped]";
}

}  // namespace

namespace shell_run_detail {
void set_command_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(g_limit_mutex);
    g_limit_override = limit;
}
}  // namespace shell_run_detail

std::filesystem::path inline_script_dir() {
    return paths::ROOT() / "scripts" / utils::time_text(std::chrono::system_clock::now(), "%Y_%m_%d") / "temp";
}

std::string _maybe_rewrite_python_inline(const std::string& command) {
    const QRegularExpressionMatch m = inline_py_re().match(QString::fromStdString(command));
    if (!m.hasMatch()) return command;
    const std::string script = m.captured(QStringLiteral("script")).toStdString();
    if (script.find('\n') == std::string::npos) return command;
    const std::optional<std::string> passed = shell_unquoted(script);
    if (!passed) return command;

    const std::filesystem::path dir = inline_script_dir();
    utils::create_folders(dir);
    const std::filesystem::path file = write_script_file(dir, *passed);
    return m.captured(QStringLiteral("cd")).toStdString() + m.captured(QStringLiteral("py")).toStdString() + " " +
           double_quoted(file.string()) + m.captured(QStringLiteral("trail")).toStdString();
}

std::string ShellRunTool::description() const {
    return "Request to execute a CLI command on the system. Use this when you need to perform system operations or "
           "run specific commands to accomplish any step in the user's task. You must tailor your command to the "
           "user's system and provide a clear explanation of what the command does. Prefer to execute complex CLI "
           "commands over creating executable scripts, as they are more flexible and easier to run. Commands will "
           "be executed in the project path.\n"
           "\t\tTo open a web page in the user's default browser, use the ``link_launch`` tool \u2014 do not run "
           "``open -a Chrome \u2026``, ``start chrome \u2026``, or launch a browser via GUI.\n"
           "\t\tYou can use shell_run tool to execute a CLI command on the system, this tool is useful when you need "
           "to perform system operations or run specific commands to accomplish any step in the user's task, you "
           "must tailor your command to the user's system and provide a clear explanation of what the command does, "
           "prefer to execute complex CLI commands over creating executable scripts, as they are more flexible and "
           "easier to run. for example, you can use this tool to install a package using npm, run a build command, "
           "etc or for example remove a file, create a directory, copy a file, etc.\n"
           "\t\tIf you need to edit, create, or delete files, prioritize using the doc_remove or patch_doc tools, "
           "rather than directly using the shell_run tool.\n"
           "\t\tWindows note: when invoking `python -c \"...\"`, do NOT put real newlines inside the script \u2014 "
           "cmd.exe truncates the command at the first newline and you'll get silent empty output. Use semicolons "
           "to separate statements on a single line, e.g. `python -c \"import x; x.foo(); print(1)\"`. If the "
           "script needs control flow that can't be expressed inline (nested blocks, etc.), write it to a `.py` "
           "file with patch_doc and run `python path/to/script.py` instead.";
}

Json ShellRunTool::input_schema() const {
    Json command = Json::object();
    command["type"] = "string";
    command["description"] =
        "The CLI command to execute. This should be valid for the current operating system. Ensure the command "
        "is properly formatted and does not contain any harmful instructions.";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json{{"command", std::move(command)}};
    schema["required"] = Json::array({"command"});
    return schema;
}

ToolResult ShellRunTool::execute(const Json& input_data, SharedToolState* shared_state) {
    std::string command = text_arg(input_data, "command");
    if (command.empty()) {
        report_failure(shared_state);
        return "Error: command is required";
    }

    command = _maybe_rewrite_python_inline(command);
    if (auto handed_off = try_handle_link_launch_command(command)) return *handed_off;

    const std::chrono::milliseconds limit = command_limit();
    utils::SubprocessResult result;
    try {
        utils::SubprocessOptions options;
        if constexpr (platform::kIsWindows)
            options.argv = {"cmd.exe", "/c", command};
        else
            options.argv = {"/bin/sh", "-c", command};
        options.env = child_environment();
        options.timeout = limit;
        options.max_output_bytes = SHELL_OUTPUT_CAP_BYTES;
        options.translate_newlines = true;
        result = utils::run_subprocess(options);
    } catch (const std::exception& e) {
        report_failure(shared_state);
        return std::string("Error executing command: ") + e.what();
    }
    // At the deadline the whole tree was ended, descendants that left the
    // process group included. After a normal exit, background jobs the
    // command started (nohup ... &) keep running, as from a terminal.
    if (result.timed_out) {
        report_failure(shared_state);
        return "Error: command timed out after " + limit_text(limit) + " seconds";
    }

    std::string text;
    if (!result.stdout_text.empty()) {
        text += result.stdout_text;
        if (result.stdout_truncated) text += cut_note("standard output");
    }
    if (!result.stderr_text.empty()) {
        if (!text.empty()) text += "\n";
        text += result.stderr_text;
        if (result.stderr_truncated) text += cut_note("standard error");
    }
    if (result.exit_code != 0) {
        report_failure(shared_state);
        text += "\n(exit code: " + std::to_string(result.exit_code) + ")";
    }
    if (text.empty()) return "(no output)";
    return text;
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(shell_run, zephra::tools::ShellRunTool)
