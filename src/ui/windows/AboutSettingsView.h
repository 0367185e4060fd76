#pragma once

// The About tab: name, version and the service's site, and the notices of on-device
// recognition, one row per catalogue model, following the catalogue. Main thread.

#include "foundation/Published.h"

#include <QUrl>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace talvenor {

class ModelManager;

class AboutSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit AboutSettingsView(ModelManager& models, QWidget* parent = nullptr);

    // The service's site: its host's root, over https.
    static QUrl siteAddress();

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuildRows();
    void paintSymbol();

    ModelManager& models_;
    QLabel* symbol_;
    QVBoxLayout* rows_;
    Subscription catalog_;
};

} // namespace talvenor
