// Time and peak memory of content_hunt and name_hunt on large trees, each
// beside its reference, in one run:
//   - content_hunt streams ripgrep's JSON output and keeps only the records
//     it shows; the reference captures the whole output, parses every record
//     and formats the listing from all of them.
//   - name_hunt does not enter ignored folders; the reference walks the
//     tree plainly (std::filesystem, the relative path cut off the walked
//     path) and drops each file inside them one by one. Both stop at the
//     tool's file cap (NameHuntTool::MAX_FILES), as the tool does.
// Trees: /usr/include, and a synthetic project whose node_modules holds
// 60,000 files (and a .git folder of 20,000) beside 200 source files.
// Every measurement runs in a child process of its own, so its peak resident
// memory (getrusage) is its own; ripgrep's peak (a child of that child) is
// shown apart. Each figure is the median of the runs.
//
//   bench_code_search [runs=5]
#include "app/tools/search/content_hunt.h"
#include "app/tools/search/name_hunt.h"
#include "app/tools/search/textscan.h"
#include "app/platform/subprocess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zephra;

namespace {

struct Sample {
    double ms = 0;
    long peak_kib = 0;
    std::size_t answer_bytes = 0;
    long child_peak_kib = 0;  // the largest child it waited for (ripgrep), 0 when none
};

// Runs `work` in a forked child; the child reports its wall time, its own
// peak resident set and the size of the answer through a pipe.
Sample measure(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string answer = work();
        const auto t1 = std::chrono::steady_clock::now();
        rusage ru {}, children {};
        ::getrusage(RUSAGE_SELF, &ru);
        ::getrusage(RUSAGE_CHILDREN, &children);
        Sample s{std::chrono::duration<double, std::milli>(t1 - t0).count(), ru.ru_maxrss, answer.size(),
                 children.ru_maxrss};
        if (::write(fds[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    Sample s;
    if (::read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) std::fprintf(stderr, "child failed\n");
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return s;
}

Sample median(const std::function<std::string()>& work, int runs) {
    std::vector<Sample> all;
    for (int i = 0; i < runs; ++i) all.push_back(measure(work));
    auto by_ms = all;
    std::sort(by_ms.begin(), by_ms.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
    auto by_mem = all;
    std::sort(by_mem.begin(), by_mem.end(), [](auto& a, auto& b) { return a.peak_kib < b.peak_kib; });
    auto by_child = all;
    std::sort(by_child.begin(), by_child.end(), [](auto& a, auto& b) { return a.child_peak_kib < b.child_peak_kib; });
    return {by_ms[all.size() / 2].ms, by_mem[all.size() / 2].peak_kib, all[0].answer_bytes,
            by_child[all.size() / 2].child_peak_kib};
}

void report(const char* what, const Sample& s) {
    std::printf("| %-62s | %9.1f ms | %7.1f MiB | %7.1f MiB | %8zu |\n", what, s.ms, s.peak_kib / 1024.0,
                s.child_peak_kib / 1024.0, s.answer_bytes);
    std::fflush(stdout);
}

// The reference content search: whole output captured, every record parsed.
std::string hunt_whole(const std::string& rg, const std::string& regex, const std::string& path) {
    utils::SubprocessOptions o;
    o.argv = {rg, "--json", "-e", regex, "--context", "1", "--", path};
    o.timeout = std::chrono::seconds(120);
    auto r = utils::run_subprocess(o);
    auto records = tools::parse_rg_json_output(r.stdout_text);
    return tools::format_results(records);
}

std::string hunt_tool(const std::string& regex, const std::string& path) {
    tools::ContentHuntTool tool;
    return tool.execute({{"regex", regex}, {"search_path", path}}).get<std::string>();
}

// The reference name walk: every folder entered, ignored files dropped one by
// one, up to the same file cap as the tool.
std::string names_plain_walk(const std::string& dir, const std::string& needle) {
    std::vector<std::string> files;
    std::error_code ec;
    const std::string root = fs::path(dir).generic_string();
    const std::size_t cut = root.size() + (root.empty() || root.back() == '/' ? 0 : 1);
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        std::string rel = it->path().generic_string().substr(cut);
        if (tools::is_ignored_path(rel)) continue;
        files.push_back(std::move(rel));
        if (files.size() >= tools::NameHuntTool::MAX_FILES) break;
    }
    std::string out;
    std::size_t hits = 0;
    for (const auto& f : files)
        if (f.find(needle) != std::string::npos && hits++ < tools::NameHuntTool::MAX_RESULTS) out += f + "\n";
    return out;
}

std::string names_tool(const std::string& dir, const std::string& needle) {
    tools::NameHuntTool tool;
    return tool.execute({{"searchString", needle}, {"file_path", dir}}).get<std::string>();
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A project whose dependency folder dwarfs its sources.
fs::path make_project(const fs::path& root) {
    const fs::path project = root / "project";
    if (fs::exists(project / ".done")) return project;
    const std::string js =
        "'use strict';\n"
        "function handler(req, res) {\n"
        "  const value = compute(req.query.id);\n"
        "  return res.json({ ok: true, value });\n"
        "}\n"
        "module.exports = { handler };\n";
    const std::string minified = "!function(e){var t={};function n(r){if(t[r])return t[r].exports}" +
                                 std::string(4000, 'x') + "}();\n";
    for (int p = 0; p < 1500; ++p) {
        const fs::path pkg = project / "node_modules" / ("pkg" + std::to_string(p));
        write(pkg / "package.json", "{\"name\": \"pkg" + std::to_string(p) + "\"}\n");
        for (int f = 0; f < 39; ++f)
            write(pkg / "lib" / ("mod" + std::to_string(f) + ".js"), f == 0 ? minified : js);
    }
    for (int i = 0; i < 20000; ++i)
        write(project / ".git" / "objects" / std::to_string(i % 256) / ("obj" + std::to_string(i)), "blob\n");
    for (int i = 0; i < 200; ++i)
        write(project / "src" / ("part" + std::to_string(i / 20)) / ("util_" + std::to_string(i) + ".js"), js);
    write(project / ".done", "");
    return project;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // A private HOME and no download: the searches run Debian's ripgrep.
    const fs::path scratch = fs::temp_directory_path() / "zephra-bench-code-search";
    fs::create_directories(scratch / "home");
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("ZEPHRA_RG_BASE_URL", "", 1);
    const auto rg = utils::find_on_path("rg");
    if (!rg) {
        std::fprintf(stderr, "ripgrep is not installed\n");
        return 1;
    }
    const fs::path project = make_project(scratch);
    const std::string inc = "/usr/include";
    const std::string proj = project.string();
    (void)tools::find_rg_binary();  // the one failed download attempt happens here

    std::printf("| operation | time | peak memory | ripgrep's peak | answer bytes |\n|---|---|---|---|---|\n");
    report("baseline: empty child", median([] { return std::string(); }, runs));

    for (const auto& [label, path, regex] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"/usr/include", inc, "define"}, {"node_modules project", proj, "function"}}) {
        report(("content_hunt `" + regex + "` in " + label + ": reference (whole output)").c_str(),
               median([&, p = path, r = regex] { return hunt_whole(rg->string(), r, p); }, runs));
        report(("content_hunt `" + regex + "` in " + label + ": streamed").c_str(),
               median([&, p = path, r = regex] { return hunt_tool(r, p); }, runs));
    }
    for (const auto& [label, path, needle] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"/usr/include", inc, "zzz_absent"}, {"node_modules project", proj, "util"}}) {
        report(("name_hunt `" + needle + "` in " + label + ": reference (plain walk)").c_str(),
               median([p = path, n = needle] { return names_plain_walk(p, n); }, runs));
        report(("name_hunt `" + needle + "` in " + label + ": pruned walk").c_str(),
               median([p = path, n = needle] { return names_tool(p, n); }, runs));
    }
    return 0;
}
