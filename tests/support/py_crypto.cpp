#include "support/py_crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.h"
#include "support/test_paths.h"

namespace zephra::test {

std::string run_py_crypto(const std::string& mode, const std::string& key, const std::string& input) {
    TempDir dir("pycrypto");
    const auto in = dir / "in";
    const auto out = dir / "out";
    write_file(in, input);
    const std::string script = zephra::test::source_dir() + "/tests/tools/local_crypto.py";
    // Every argument is ours (fixed mode, test key, temp paths): no quoting
    // beyond single quotes is needed.
    const std::string cmd = "python3 '" + script + "' " + mode + " '" + key + "' '" + in.string() +
                            "' '" + out.string() + "'";
    const int rc = std::system(cmd.c_str());
    if (rc != 0) {
        ADD_FAILURE() << "python helper failed (" << rc << "): " << cmd;
        return {};
    }
    return read_file(out);
}

}  // namespace zephra::test
