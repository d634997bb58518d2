// Every input the fuzz targets were seeded with or ever found (tests/fuzz/
// seeds/<reader>/ and tests/fuzz/cases/<reader>/) fed again to its reader:
// none may crash it or let an exception out of it.

#include <gtest/gtest.h>

#include "readers.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_of(const std::string& reader) {
    std::vector<fs::path> out;
    for (const char* kind : {"seeds", "cases"}) {
        const fs::path dir = fs::path(zephra::test::source_dir()) / "tests" / "fuzz" / kind / reader;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ReplayInputs : public ::testing::TestWithParam<std::string> {};

TEST_P(ReplayInputs, NoInputCrashesOrEscapesItsReader) {
    const zephra::fuzz::Reader* reader = zephra::fuzz::find_reader(GetParam());
    ASSERT_NE(reader, nullptr);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    zephra::fuzz::prepare_readers(home);
    const auto inputs = inputs_of(GetParam());
    ASSERT_FALSE(inputs.empty()) << "no seed for " << GetParam();
    for (const auto& path : inputs) {
        const std::string bytes = zephra::test::read_file(path);
        try {
            reader->feed(bytes);
        } catch (const std::exception& e) {
            ADD_FAILURE() << path.filename().string() << " let out: " << e.what();
        } catch (...) {
            ADD_FAILURE() << path.filename().string() << " let out an exception that is no std::exception";
        }
    }
}

std::vector<std::string> reader_names() {
    std::vector<std::string> names;
    for (const auto& r : zephra::fuzz::readers()) names.emplace_back(r.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Readers, ReplayInputs, ::testing::ValuesIn(reader_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
