/*
 * Resolves a colour role to a concrete QColor from a fixed table of light and dark pairs. A caller
 * settles light or dark first, usually from a palette through isDark, and passes the answer on
 * with the role.
 */
#include "ui/floating/Theme.h"

#include <array>

namespace talvenor::Theme {

namespace {
struct Pair {
    QColor light;
    QColor dark;
};

QColor rgb(double r, double g, double b, double a)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

// Built on the first call and shared from then on, so the reference stays valid.
const std::array<Pair, 10>& table()
{
    // In the order of Role.
    static const std::array<Pair, 10> pairs{{
        {rgb(0, 0, 0, 1), rgb(1, 1, 1, 1)},                                     // foreground
        {rgb(0, 0, 0, 0.85), rgb(1, 1, 1, 0.85)},                               // accent
        {rgb(0, 0, 0, 0.5), rgb(1, 1, 1, 0.5)},                                 // muted
        {rgb(0, 0, 0, 0.06), rgb(1, 1, 1, 0.09)},                               // surface
        {rgb(0.16, 0.29, 0.31, 0.14), rgb(0.89, 0.96, 0.98, 0.13)},             // rule
        {rgb(1, 1, 1, 0.45), rgb(0.93, 0.98, 1.0, 0.11)},                       // hover
        {rgb(0.62, 0.40, 0.00, 1), rgb(0.95, 0.77, 0.42, 1)},                   // warning
        {rgb(1, 1, 1, 0.22), rgb(1, 1, 1, 0.07)},                               // sheen
        {rgb(1, 1, 1, 0.65), rgb(0.92, 0.98, 1.0, 0.20)},                       // edgeTop
        {rgb(0.23, 0.36, 0.42, 0.08), rgb(0.92, 0.98, 1.0, 0.04)},              // edgeBottom
    }};
    return pairs;
}
} // namespace

bool isDark(const QPalette& palette)
{
    // Strictly darker: a palette whose window and text are equally light counts as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QColor color(Role role, bool dark)
{
    // The enum value is the row number and operator[] does no bounds check, so a new role needs
    // its row at the same position.
    const Pair& pair = table()[size_t(role)];
    return dark ? pair.dark : pair.light;
}

QColor adaptiveBorder(bool dark)
{
    return dark ? rgb(1, 1, 1, 0.03) : rgb(0, 0, 0, 0.03);
}

} // namespace talvenor::Theme
