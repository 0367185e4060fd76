#include "ui/floating/ResultAnchorController.h"

#include "foundation/Log.h"

namespace talvenor {

QString& TextGeometry::lastFailure()
{
    static QString failure;
    return failure;
}

std::optional<TextPlacement> TextGeometry::locate(const std::shared_ptr<AccessibleElement>& element, int, int,
                                                 const QString&)
{
    // No accessibility geometry in this build.
    if (element)
        lastFailure() = QStringLiteral("no text geometry");
    return std::nullopt;
}

ResultAnchorController::ResultAnchorController(AppState& appState, QObject* parent)
    : QObject(parent), appState_(appState)
{
}

bool ResultAnchorController::show(std::function<std::optional<TextPlacement>()> locate,
                                  std::optional<QRectF> fallback)
{
    locate_ = std::move(locate);
    const auto placement = locate_ ? locate_() : std::nullopt;
    if (!placement && !fallback) {
        Log::write(QStringLiteral("[Anchor] No text position from the focused application (")
                   + TextGeometry::lastFailure() + QStringLiteral("); showing the bar"));
        shown_ = false;
        return false;
    }
    shown_ = true;
    return true;
}

void ResultAnchorController::hide()
{
    shown_ = false;
    locate_ = {};
}

} // namespace talvenor
