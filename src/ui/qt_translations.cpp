#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include <string>

#include "app/diag/console.h"
#include "app/i18n/i18n.h"

namespace zephra::ui {

namespace {

// The locale of Qt's catalog for an interface language; empty: Qt's own
// English texts.
QString catalog_locale(const std::string& lang) {
    return lang == "zh" ? QStringLiteral("zh_CN") : QString();
}

void load_for(QTranslator* translator, const std::string& lang) {
    QCoreApplication::removeTranslator(translator);
    const QString locale = catalog_locale(lang);
    if (locale.isEmpty()) return;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QLocale(locale), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
        diag::console_line("[i18n] Qt's own texts stay English: no qtbase catalog for " + locale.toStdString() +
                           " in " + folder.toStdString());
        return;
    }
    QCoreApplication::installTranslator(translator);
}

}  // namespace

void install_qt_translations(QCoreApplication& app) {
    static QPointer<QTranslator> installed;
    if (installed && installed->parent() == &app) return;
    auto* translator = new QTranslator(&app);
    installed = translator;
    load_for(translator, current_language());
    QObject::connect(&i18n(), &LanguageManager::language_changed, translator,
                     [translator](const QString& code) { load_for(translator, code.toStdString()); });
}

}  // namespace zephra::ui
