/*
 * Assembles the voice page from compiled-in resources and looks for the in-house voice library on
 * disk. twilioPage() fills the placeholders of the HTML, and talvenorPage() splices the presence
 * script into that result. The page texts and the outcome of source() stay in function statics, so
 * later changes on disk go unseen until the program restarts.
 */
#include "phone/VoicePageText.h"

#include "phone/VoicePage.h"
#include "foundation/Log.h"

#include <QCoreApplication>
#include <QDir>

#include <QFile>

namespace talvenor::VoicePageText {
namespace {

QString resource(const QString& name)
{
    QFile file(QStringLiteral(":/voicepage/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// A script string literal holding `source`; "/" is escaped, so no "</script>" can end the
// page's script element early.
QString scriptString(const QString& source)
{
    // compactJson() writes only arrays and objects, so the text goes in as a one-element array and
    // the brackets come off: ["a"] is 5 bytes, and mid(1, 3) leaves "a" with its quotes.
    const QByteArray array = VoicePageScripts::compactJson(QVariantList{source});
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString assemble()
{
    QString page = resource(QStringLiteral("voice-page.html"));
    page.replace(QStringLiteral("@TV_FEED@"), scriptString(resource(QStringLiteral("tv-feed.js"))));
    page.replace(QStringLiteral("@TV_TAP@"), scriptString(resource(QStringLiteral("tv-tap.js"))));
    // Inserted raw because it is code, not a string. As it goes in last, a "@TV_FEED@" or
    // "@TV_TAP@" inside it would stay as written.
    page.replace(QStringLiteral("@PAGE_SCRIPT@"), resource(QStringLiteral("voice-page.js")));
    return page;
}

} // namespace

QString twilioPage()
{
    static const QString page = assemble();
    return page;
}

QString talvenorPage()
{
    static const QString page = spliceBeforeLoadListener(twilioPage(), resource(QStringLiteral("presence.js")));
    return page;
}

QString page(bool inHouse)
{
    return inHouse ? talvenorPage() : twilioPage();
}

QString spliceBeforeLoadListener(const QString& page, const QString& insert)
{
    const QString marker = QString::fromLatin1(kLoadListenerMarker);
    const qsizetype at = page.indexOf(marker);
    // Without exactly one marker the place is ambiguous, and talvenorPage() then equals
    // twilioPage().
    if (at < 0 || page.indexOf(marker, at + 1) >= 0)
        return page;
    return page.left(at) + insert + page.mid(at);
}

} // namespace talvenor::VoicePageText

namespace talvenor::TalvenorVoiceBundle {

QStringList candidates()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    if (programDir.isEmpty())
        return {};
    return {QDir(programDir).absoluteFilePath(QStringLiteral("../share/talvenor/voice/talvenor-voice.js"))};
}

std::optional<QString> sourceFrom(const QStringList& candidates)
{
    for (const QString& path : candidates) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        // An empty file counts as absent and the search goes on.
        if (bytes.isEmpty())
            continue;
        Log::write(QStringLiteral("TalvenorVoice"),
                   QStringLiteral("Library from %1 (%2 bytes)").arg(QDir::cleanPath(path)).arg(bytes.size()));
        return QString::fromUtf8(bytes);
    }
    Log::write(QStringLiteral("TalvenorVoice"),
               QStringLiteral("No talvenor-voice.js in this build; this Mac rings through Twilio only"));
    return std::nullopt;
}

std::optional<QString> source()
{
    // A failed search is remembered too.
    static const std::optional<QString> text = sourceFrom(candidates());
    return text;
}

} // namespace talvenor::TalvenorVoiceBundle
