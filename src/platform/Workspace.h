#pragma once

#include <QUrl>

namespace talvenor {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens a web address in the default browser. Only http and https addresses are
    // opened; anything else is refused (false), so no outside text chooses a program.
    virtual bool openUrl(const QUrl& url) = 0;

    static bool isWebAddress(const QUrl& url)
    {
        return url.isValid() && !url.host().isEmpty()
            && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
    }
};

} // namespace talvenor
