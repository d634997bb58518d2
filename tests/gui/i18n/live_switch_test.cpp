// A language switch reaches a widget connected to the language manager at
// once, while it is shown.
#include <gtest/gtest.h>

#include <QLabel>

#include "app/i18n/i18n.h"

TEST(LanguageManager, LiveSwitchReachesConnectedWidget) {
    QLabel label;
    auto retranslate = [&label] { label.setText(zephra::qtr("common.delete")); };
    retranslate();
    QObject::connect(&zephra::i18n(), &zephra::LanguageManager::language_changed, &label, retranslate);
    label.show();
    EXPECT_EQ(label.text(), "Delete");

    zephra::set_language("zh");
    EXPECT_EQ(label.text(), QString::fromUtf8("删除"));
    zephra::set_language("en");
    EXPECT_EQ(label.text(), "Delete");
}
