#pragma once

#include "app/backend/endpoint_map.h"
#include "app/backend/cloud_calls.h"
#include "net/net/net_fixture.h"
#include "support/temp_home.h"

#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

namespace zephra::test {

// The REST calls against the fake back end: calls without a base of their
// own go to the fake; bodies travel in the stand-in envelope of NetFixture.
struct OvikFixture : NetFixture {
    void SetUp() override {
        NetFixture::SetUp();
        net_hooks().api_base = [this] { return fake.url(); };
    }

    // The JSON a request carried, opened from its stand-in envelope.
    static Json sent(const Recorded& r) {
        Json env = Json::parse(r.body);
        EXPECT_TRUE(env.is_object() && env.size() == 1 && env.contains("payload")) << r.body;
        return Json::parse(env["payload"].get<std::string>().substr(4));
    }

    // The message of the runtime error `fn` raises; its cause must be an
    // AuthError when `auth_cause` is set.
    static std::string runtime_error_of(const std::function<void()>& fn, bool auth_cause = false) {
        try {
            fn();
        } catch (const AuthError& e) {
            ADD_FAILURE() << "AuthError leaked: " << e.what();
            return "";
        } catch (const std::runtime_error& e) {
            if (auth_cause) {
                try {
                    std::exception_ptr c = cause_of(e);
                    EXPECT_TRUE(c) << "no cause";
                    if (c) std::rethrow_exception(c);
                } catch (const AuthError&) {
                } catch (...) {
                    ADD_FAILURE() << "cause is not an AuthError";
                }
            }
            return e.what();
        }
        ADD_FAILURE() << "no error";
        return "";
    }
};

// Uploads against a second fake (the "test back end" of the endpoint map)
// while the other calls go to the API fake.
struct UploadFixture : OvikFixture {
    FakeBackend upload_fake;
    std::filesystem::path map_file;

    void SetUp() override {
        OvikFixture::SetUp();
        map_file = std::filesystem::temp_directory_path() / ("endpoint_map_" + std::to_string(::getpid()) + ".json");
    }
    void TearDown() override {
        backend::endpoint_map::set_config_path_for_tests(std::nullopt);
        std::filesystem::remove(map_file);
        OvikFixture::TearDown();
    }
    void route_uploads_to(const std::string& url) {
        write_file(map_file, R"({"upload": "test", "test_backend_url": ")" + url + R"("})");
        backend::endpoint_map::set_config_path_for_tests(map_file);
        backend::endpoint_map::reload();
    }
};

}  // namespace zephra::test
