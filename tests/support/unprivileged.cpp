#include "support/unprivileged.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "app/platform/subprocess.h"

namespace zephra::test {

UnprivilegedRun run_unprivileged(const std::string& gtest_filter, const std::string& arg) {
    UnprivilegedRun run;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    utils::SubprocessOptions o;
    if (::geteuid() == 0) {
        auto setpriv = utils::find_on_path("setpriv");
        if (!setpriv) {
            run.output = "setpriv is not installed";
            return run;
        }
        o.argv = {setpriv->string(), "--reuid=nobody", "--regid=nogroup", "--clear-groups", self};
    } else {
        o.argv = {self};
    }
    o.argv.push_back("--gtest_filter=" + gtest_filter);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["ZEPHRA_UNPRIVILEGED_ARG"] = arg;
    env["HOME"] = "/tmp";
    o.env = env;
    o.timeout = std::chrono::seconds(120);
    auto r = utils::run_subprocess(o);
    run.ran = true;
    run.exit_code = r.exit_code;
    run.output = r.stdout_text + r.stderr_text;
    return run;
}

std::optional<std::string> unprivileged_arg() {
    const char* v = std::getenv("ZEPHRA_UNPRIVILEGED_ARG");
    if (!v) return std::nullopt;
    return std::string(v);
}

void open_for_everyone(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
}

}  // namespace zephra::test
