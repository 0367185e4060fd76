#include "phone/VoicePageText.h"

#include "phone/VoicePage.h"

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
    const QByteArray array = VoicePageScripts::compactJson(QVariantList{source});
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString assemble()
{
    QString page = resource(QStringLiteral("voice-page.html"));
    page.replace(QStringLiteral("@TV_FEED@"), scriptString(resource(QStringLiteral("tv-feed.js"))));
    page.replace(QStringLiteral("@TV_TAP@"), scriptString(resource(QStringLiteral("tv-tap.js"))));
    page.replace(QStringLiteral("@PAGE_SCRIPT@"), resource(QStringLiteral("voice-page.js")));
    return page;
}

} // namespace

QString twilioPage()
{
    static const QString page = assemble();
    return page;
}

QString spliceBeforeLoadListener(const QString& page, const QString& insert)
{
    const QString marker = QString::fromLatin1(kLoadListenerMarker);
    const qsizetype at = page.indexOf(marker);
    if (at < 0 || page.indexOf(marker, at + 1) >= 0)
        return page;
    return page.left(at) + insert + page.mid(at);
}

} // namespace talvenor::VoicePageText
