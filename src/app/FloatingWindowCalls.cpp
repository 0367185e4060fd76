// The floating window's moves asked for by text delivery.

#include "app/AppState.h"
#include "ui/floating/FloatingWindowController.h"

namespace talvenor {

void AppState::followFloatingWindow(const QRectF& anchor)
{
    if (floatingWindow)
        floatingWindow->follow(anchor);
}

} // namespace talvenor
