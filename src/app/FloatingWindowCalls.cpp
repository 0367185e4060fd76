// The floating window's moves asked for by text delivery. The floating window itself
// comes with its own work; until then following the caret moves nothing.

#include "app/AppState.h"

namespace talvenor {

void AppState::followFloatingWindow(const QRectF& anchor)
{
    Q_UNUSED(anchor);
}

} // namespace talvenor
