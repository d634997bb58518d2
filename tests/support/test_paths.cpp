#include "support/test_paths.h"

namespace zephra::test {

const std::string& source_dir() {
    static const std::string dir = ZEPHRA_SOURCE_DIR;
    return dir;
}

const std::string& binary_dir() {
    static const std::string dir = ZEPHRA_BINARY_DIR;
    return dir;
}

}  // namespace zephra::test
