#pragma once

// Building blocks of the settings tabs: grouped sections, explanation captions and the
// orange problem line. Main thread.

#include <QGroupBox>
#include <QLabel>
#include <QString>

class QVBoxLayout;

namespace talvenor::SettingsForm {

// A grouped section with an optional header; its rows go into the returned layout.
QVBoxLayout* section(QVBoxLayout* form, const QString& header, const QString& objectName, QGroupBox** box = nullptr);
// Caption-size text that wraps, in the secondary colour.
QLabel* explanation(const QString& text, const QString& objectName, QWidget* parent = nullptr);
// Caption-size text in orange: a problem an owner reports, shown while it is set.
QLabel* problem(const QString& objectName, QWidget* parent = nullptr);
// Colours a label orange (true) or green (false) from its palette.
void tint(QLabel* label, bool orange);

} // namespace talvenor::SettingsForm
