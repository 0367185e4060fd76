#pragma once

// Checks that walk every widget of a shown view: no text is drawn in less room than it
// needs, and every control the keyboard reaches has a name a screen reader can say.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QWidget>

namespace talvenor::test {

namespace sweep {

// How much of `widget` the user sees across: its width, cut by every ancestor up to the
// window (a scroll area may hide a text's lower lines, never its ends).
inline int visibleWidth(const QWidget* widget)
{
    QRect shown(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    for (const QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
        const QRect parent(p->mapTo(widget->window(), QPoint(0, 0)), p->size());
        shown.setLeft(std::max(shown.left(), parent.left()));
        shown.setRight(std::min(shown.right(), parent.right()));
        if (p->isWindow())
            break;
    }
    return std::max(0, shown.width());
}

inline QString describe(const QWidget* w, const QString& text, QSize needed, QSize got)
{
    return QStringLiteral("%1 \"%2\" needs %3x%4, has %5x%6")
        .arg(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName(), text)
        .arg(needed.width())
        .arg(needed.height())
        .arg(got.width())
        .arg(got.height());
}

} // namespace sweep

// Every shown text of `root` whose size hint does not fit the room it has. Texts that
// end in "…" by design (one-line labels that elide) are left out.
inline QStringList clippedTexts(const QWidget* root)
{
    QStringList found;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty() || label->inherits("talvenor::OneLineLabel"))
            continue;
        const QSize got(sweep::visibleWidth(label), label->height());
        QSize needed = label->minimumSizeHint();
        if (label->wordWrap() || label->hasHeightForWidth()) {
            // Text that breaks into lines needs their height at the width it got.
            needed.setHeight(label->heightForWidth(label->width()));
            if (label->wordWrap())
                needed.setWidth(0);
        }
        if (got.width() < needed.width() || got.height() < needed.height())
            found << sweep::describe(label, label->text(), needed, got);
    }
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty())
            continue;
        if (!qobject_cast<const QPushButton*>(button) && !qobject_cast<const QCheckBox*>(button)
            && !qobject_cast<const QRadioButton*>(button))
            continue;
        const QSize got(sweep::visibleWidth(button), button->height());
        const QSize needed = button->minimumSizeHint();
        if (got.width() < needed.width() || got.height() < needed.height())
            found << sweep::describe(button, button->text(), needed, got);
    }
    return found;
}

// Every shown, enabled control of `root` that Tab reaches without an accessible name.
inline QStringList unnamedControls(const QWidget* root)
{
    QStringList found;
    QList<QWidget*> all = root->findChildren<QWidget*>();
    all.prepend(const_cast<QWidget*>(root));
    for (QWidget* w : all) {
        if (!w->isVisibleTo(root) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        // A scroll area is a frame around controls, not one itself.
        if (w->metaObject()->className() == QByteArray("QScrollArea"))
            continue;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
        if (!face || face->text(QAccessible::Name).trimmed().isEmpty())
            found << (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName());
    }
    return found;
}

// "@2x" when the screen is at twice the scale (QT_SCALE_FACTOR=2), else "".
inline QString scaleSuffix(const QWidget* widget)
{
    const qreal ratio = widget->devicePixelRatioF();
    return ratio > 1.0 ? QStringLiteral("@%1x").arg(ratio) : QString();
}

} // namespace talvenor::test
