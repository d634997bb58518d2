#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zephra::test {

// A fresh directory under the system temp folder, removed with its contents
// when the object goes away.
class TempDir final {
public:
    explicit TempDir(const std::string& tag = "tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Reads a whole file as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);
// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);
// The lines of a text, without their line feeds.
std::vector<std::string> text_lines(const std::string& text);

}  // namespace zephra::test
