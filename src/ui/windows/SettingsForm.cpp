/*
 * Creates the preconfigured group boxes and labels from which settings pages are put together,
 * each with an object name by which it can be found.
 */
#include "ui/windows/SettingsForm.h"

#include "ui/windows/WindowLook.h"

#include <QVBoxLayout>

namespace talvenor::SettingsForm {

QVBoxLayout* section(QVBoxLayout* form, const QString& header, const QString& objectName, QGroupBox** box)
{
    auto* group = new QGroupBox(header);
    group->setObjectName(objectName);
    // A group without a header falls back to its object name, so the accessible name is not left
    // empty.
    group->setAccessibleName(header.isEmpty() ? objectName : header);
    // Constructed with the group as parent, the layout becomes the group's own, and widgets added
    // to it become the group's children.
    auto* rows = new QVBoxLayout(group);
    rows->setSpacing(6);
    form->addWidget(group);
    if (box)
        *box = group;
    return rows;
}

QLabel* explanation(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(WindowLook::caption());
    WindowLook::makeWrapping(label);
    WindowLook::makeSecondary(label);
    WindowLook::name(label, objectName, text);
    return label;
}

// The label starts empty and hidden; whoever reports a problem sets the text and shows it.
QLabel* problem(const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(WindowLook::caption());
    WindowLook::makeWrapping(label);
    label->setObjectName(objectName);
    tint(label, true);
    label->hide();
    return label;
}

// Replaces just the text colour in the label's current palette, so other roles stay as they were.
// The colour is worked out at the time of the call, and the "tone" property records which one was
// chosen.
void tint(QLabel* label, bool orange)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, orange ? WindowLook::orange(p) : WindowLook::green(p));
    label->setPalette(p);
    label->setProperty("tone", orange ? QStringLiteral("orange") : QStringLiteral("green"));
}

} // namespace talvenor::SettingsForm
