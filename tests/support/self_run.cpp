#include "support/self_run.h"

#include <filesystem>

#include "app/platform/subprocess.h"

extern char** environ;

namespace zephra::test {

SelfRun run_self(const std::string& gtest_filter, const std::map<std::string, std::optional<std::string>>& env,
                 std::chrono::seconds timeout) {
    std::map<std::string, std::string> child_env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) child_env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value) child_env[name] = *value;
        else child_env.erase(name);
    }
    utils::SubprocessOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + gtest_filter};
    o.env = std::move(child_env);
    o.timeout = timeout;
    const auto r = utils::run_subprocess(o);
    SelfRun run;
    run.exit_code = r.exited_normally() ? r.exit_code : -1;
    run.output = r.stdout_text + r.stderr_text;
    return run;
}

}  // namespace zephra::test
