/*
 * Turns application and model state into a list of plain menu items, fills a QMenu from such a
 * list, and derives the short label from the same state. Nothing is kept between calls, so a
 * caller must build the items or the label again after the engine, the language or a download
 * changes. Items and label read a missing preference alike: English on the local engine, automatic
 * detection otherwise.
 */
#include "ui/floating/LanguageMenu.h"

#include "app/AppState.h"
#include "recognition/ModelManager.h"
#include "ui/floating/LanguageTag.h"

#include <QIcon>
#include <QLocale>
#include <QMenu>

#include <cmath>

namespace talvenor {

namespace {

const QString separator = QStringLiteral(" \u00B7 ");

// Rounds down, so 0.999 gives "99%" and "100%" appears only once the fraction reaches 1.
QString percent(double fraction)
{
    return QString::number(int(std::floor(fraction * 100.0))) + QLatin1Char('%');
}

LanguageMenuItem button(QString title, std::optional<QString> code, bool checked)
{
    return LanguageMenuItem{LanguageMenuItem::Kind::button, std::move(title), checked, std::move(code)};
}

LanguageMenuItem item(LanguageMenuItem::Kind kind, QString title = {})
{
    return LanguageMenuItem{kind, std::move(title), false, std::nullopt};
}

// Up to `decimals` fraction digits, without trailing zeros.
QString trimmed(double value, int decimals)
{
    QString text = QString::number(value, 'f', decimals);
    // Only text with a decimal point is trimmed; otherwise "100" would shrink to "1". "12.50"
    // becomes "12.5" and "3.00" becomes "3".
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text;
}

} // namespace

QString formatFileByteCount(qint64 bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    if (bytes < 0)
        return QLatin1Char('-') + formatFileByteCount(-bytes);
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes) / 1000.0;
    int unit = 0;
    // Rounding can carry a value to the next unit (999.96 KB is 1 MB).
    auto decimalsFor = [](int u) { return u == 0 ? 0 : (u == 1 ? 1 : 2); };
    // The test uses the value as it will be printed, with no decimals for KB, one for MB and two
    // above. 999,960 bytes is 999.96 KB, which rounds to 1000, so it moves on to 0.99996 MB and
    // prints as "1 MB". Stopping at unit 4 keeps the index inside the table.
    while (unit < 4 && std::round(value * std::pow(10, decimalsFor(unit))) / std::pow(10, decimalsFor(unit)) >= 1000.0) {
        value /= 1000.0;
        ++unit;
    }
    return trimmed(value, decimalsFor(unit)) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QList<LanguageMenuItem> LanguageMenuContent::items(const AppState& appState, const ModelManager& models)
{
    QList<LanguageMenuItem> result;
    const std::optional<QString> preferred = appState.preferredLanguageCode.get();
    if (appState.engineSelection.get() == EngineSelection::local) {
        QList<LanguageMenuItem> ready;
        QList<LanguageMenuItem> download;
        // No preferred language on the on-device engine means English.
        const QString current = preferred.value_or(QStringLiteral("eng"));
        for (const TranscriptionLanguage& language : transcriptionLanguages) {
            const std::optional<ModelDescriptor> model = models.model(language.code);
            // A language without a model can't run on this engine, so it is left out of both
            // groups.
            if (!model)
                continue;
            if (models.installedIds.get().contains(model->id)) {
                ready << button(language.name, language.code, language.code == current);
                continue;
            }
            const auto progress = models.progress.get().constFind(model->id);
            if (progress != models.progress.get().constEnd()) {
                // A running download is a text item without a code, so it shows progress but can't
                // be chosen again.
                download << item(LanguageMenuItem::Kind::text, language.name + separator + percent(*progress));
            } else {
                qint64 size = 0;
                for (const ModelDescriptor::File& file : model->files)
                    size += file.bytes;
                // The size is the sum of all the model's files. The entry stays unchecked even
                // when it is the current language, because its model is not installed yet.
                download << button(language.name + separator + formatFileByteCount(size), language.code, false);
            }
        }
        if (!ready.isEmpty())
            result << item(LanguageMenuItem::Kind::section, QStringLiteral("Ready")) << ready;
        if (!download.isEmpty())
            result << item(LanguageMenuItem::Kind::section, QStringLiteral("Download")) << download;
        if (const auto& error = appState.languageSelectionError.get())
            result << item(LanguageMenuItem::Kind::divider)
                   << item(LanguageMenuItem::Kind::text, *error);
        return result;
    }
    result << button(QStringLiteral("Auto"), std::nullopt, !preferred.has_value())
           << item(LanguageMenuItem::Kind::divider);
    // An empty preference equals no code, so "Auto" is then the only checked entry.
    for (const TranscriptionLanguage& language : transcriptionLanguages)
        result << button(language.name, language.code, preferred == language.code);
    return result;
}

void LanguageMenuContent::populate(QMenu* menu, const QList<LanguageMenuItem>& items,
                                   const std::function<void(const std::optional<QString>&)>& select)
{
    // Clearing first lets the same menu be refilled without piling up old entries.
    menu->clear();
    for (const LanguageMenuItem& item : items) {
        switch (item.kind) {
        case LanguageMenuItem::Kind::section:
            menu->addSection(item.title);
            break;
        case LanguageMenuItem::Kind::divider:
            menu->addSeparator();
            break;
        case LanguageMenuItem::Kind::text:
            menu->addAction(item.title)->setEnabled(false);
            break;
        case LanguageMenuItem::Kind::button: {
            QAction* action = menu->addAction(item.title);
            // Only the current choice is checkable, so clicking another entry doesn't toggle a
            // mark on it.
            action->setCheckable(item.checked);
            action->setChecked(item.checked);
            action->setProperty("symbol", item.checked ? QStringLiteral("checkmark") : QString());
            // The callback and the code are captured by value because the click comes after this
            // call returns, when the caller's list may be gone. With the menu as context, the
            // connection ends when the menu is destroyed.
            QObject::connect(action, &QAction::triggered, menu, [select, code = item.code] { select(code); });
            break;
        }
        }
    }
}

QString LanguageMenuBadge::text(const AppState& appState, const ModelManager* models)
{
    const ModelManager& manager = models ? *models : ModelManager::shared();
    // A pending language takes precedence over the preferred one: "ET 42%" while its model has a
    // progress entry, otherwise the tag with an ellipsis.
    if (const auto& pending = appState.pendingLanguageCode.get()) {
        if (const auto model = manager.model(*pending)) {
            const auto progress = manager.progress.get().constFind(model->id);
            if (progress != manager.progress.get().constEnd())
                return LanguageTag::shortTag(*pending) + QLatin1Char(' ') + percent(*progress);
        }
        return LanguageTag::shortTag(*pending) + QChar(0x2026);
    }
    const auto& preferred = appState.preferredLanguageCode.get();
    // The fallback must match the one in items(), or the label and the checked entry would
    // disagree.
    if (appState.engineSelection.get() == EngineSelection::local)
        return LanguageTag::shortTag(preferred.value_or(QStringLiteral("eng")));
    return preferred ? LanguageTag::shortTag(*preferred) : QStringLiteral("Auto");
}

} // namespace talvenor
