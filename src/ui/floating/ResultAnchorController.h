#pragma once

// The small anchor shown beside freshly inserted text. This build keeps only its
// placement decision; the floating-window work gives it its panels.

#include <QList>
#include <QObject>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

namespace talvenor {

class AppState;
class AccessibleElement;

// Where a range of text is on screen: its lines and the spot at its end.
struct TextPlacement {
    QList<QRectF> lineRects;
    QRectF end;
    bool operator==(const TextPlacement&) const = default;
};

// Finding text on screen through the accessibility interface.
namespace TextGeometry {
// Why the last lookup found nothing, for the anchor's log.
QString& lastFailure();
// The screen geometry of `length` UTF-16 units from `location` in the element, when they
// hold `expected`.
std::optional<TextPlacement> locate(const std::shared_ptr<AccessibleElement>& element, int location, int length,
                                    const QString& expected);
} // namespace TextGeometry

class ResultAnchorController : public QObject {
    Q_OBJECT
public:
    explicit ResultAnchorController(AppState& appState, QObject* parent = nullptr);

    // False (and a log line) when there is neither a placement nor a fallback spot.
    bool show(std::function<std::optional<TextPlacement>()> locate, std::optional<QRectF> fallback);
    void hide();

    bool isShown() const { return shown_; }

private:
    AppState& appState_;
    std::function<std::optional<TextPlacement>()> locate_;
    bool shown_ = false;
};

} // namespace talvenor
