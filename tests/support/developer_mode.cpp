#include "support/developer_mode.h"

#include <string>

#include "app/data/paths.h"
#include "app/data/user_options.h"
#include "support/temp_home.h"

namespace zephra::test {

void use_test_developer_secret() {
    user_options::set_developer_secret_for_tests(kDeveloperSecret);
    user_options::reset_developer_mode_cache_for_tests();
}

void write_developer_code() {
    write_file(paths::SETTINGS_FILE(), std::string("{\"developer_code\": \"") + kDeveloperSecret + "\"}");
}

}  // namespace zephra::test
