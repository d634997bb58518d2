#pragma once

#include "fake_input.h"

#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_keychord.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

namespace zephra::test {

namespace dc = tools::desk_control;

// Desktop control over a recording carrier, with waits recorded instead of slept.
class DeskFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dc::reset_for_tests();
        screen = std::make_shared<FakeScreen>();
        dc::set_automation_factory_for_tests([s = screen] { return std::make_unique<FakeInput>(s); });
        dc::set_sleeper_for_tests([this](double t) { sleeps.push_back(t); });
        tools::desk_keychord::set_sleeper_for_tests([this](double t) { sleeps.push_back(t); });
    }
    void TearDown() override {
        dc::reset_for_tests();
        tools::desk_keychord::set_sleeper_for_tests(nullptr);
    }
    // A capture at the model size, so later points map through its scale.
    QImage capture(std::optional<int> w = 1280, std::optional<int> h = 720) {
        const std::string b64 = dc::capture_screenshot_base64(w, h);
        QImage im;
        EXPECT_TRUE(im.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(b64)), "PNG"));
        screen->log.clear();
        return im;
    }
    std::vector<std::string> events() const { return without_glide_steps(screen->log); }
    static dc::ActionProxy act(Json j) { return dc::ActionProxy(std::move(j)); }

    std::shared_ptr<FakeScreen> screen;
    std::vector<double> sleeps;
};

}  // namespace zephra::test
