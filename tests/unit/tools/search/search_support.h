#pragma once

// Helpers of the code search tests: running a tool, a stand-in ripgrep in
// the private copy's place, and a working-directory guard.

#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/tools/base.h"
#include "app/tools/search/textscan.h"
#include "support/temp_home.h"

namespace zephra::test {

inline std::string run_tool(tools::ToolBase& tool, const tools::Json& args) {
    const tools::Json r = tool.execute(args);
    return r.is_string() ? r.get<std::string>() : r.dump();
}

// Puts a shell script where the locator looks first (~/.zephra/rg).
inline void install_fake_rg(const std::string& script_body) {
    const auto p = tools::local_rg_path();
    write_file(p, "#!/bin/sh\n" + script_body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms(0755));
}

class ChangeDir final {
public:
    explicit ChangeDir(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~ChangeDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ChangeDir(const ChangeDir&) = delete;
    ChangeDir& operator=(const ChangeDir&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace zephra::test
