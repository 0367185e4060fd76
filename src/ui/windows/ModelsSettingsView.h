#pragma once

// The Models tab: every on-device model the catalogue knows, with its download,
// cancel and remove buttons, the spoken languages no model covers, and fetching the
// catalogue again. Everything shown is the model manager's published state. Main thread.

#include "foundation/Published.h"
#include "recognition/ModelDescriptor.h"
#include "ui/windows/NextTurnRefresh.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace talvenor {

class ModelManager;

namespace ModelsTab {
// The names of the model's languages in its own order, unknown codes in capitals.
QString languageNames(const ModelDescriptor& model);
// The listed spoken languages no catalogue model covers, in the list's order.
QString cloudOnlyLanguages(const QList<ModelDescriptor>& catalog);
QString footerNote();
// Empty when every language is covered.
QString cloudOnlyNote(const QList<ModelDescriptor>& catalog);
// Languages · size · licence.
QString captionLine(const ModelDescriptor& model);
// Only for a model its publisher serves.
std::optional<QString> thirdPartyNote(const ModelDescriptor& model);
// Beside the publisher's note, and only for an http or https address with a host.
std::optional<QUrl> sourceLink(const ModelDescriptor& model);
// "42%": truncated.
QString percentText(double fraction);

enum class RowState { download, downloading, installed };
RowState rowState(const ModelDescriptor& model, const QSet<QString>& installedIds, const QHash<QString, double>& progress);
} // namespace ModelsTab

class ModelRow : public QWidget {
    Q_OBJECT
public:
    ModelRow(ModelManager& models, ModelDescriptor model, QWidget* parent = nullptr);
    const ModelDescriptor& model() const { return model_; }
    ModelsTab::RowState state() const { return state_; }
    void refresh();

private:
    ModelManager& models_;
    ModelDescriptor model_;
    ModelsTab::RowState state_ = ModelsTab::RowState::download;
    QWidget* installed_;
    QWidget* downloading_;
    QProgressBar* bar_;
    QLabel* percent_;
    QPushButton* download_;
};

class ModelsSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit ModelsSettingsView(ModelManager& models, QWidget* parent = nullptr);
    ~ModelsSettingsView() override;

    bool isRefreshing() const { return refreshing_; }
    QList<ModelRow*> rows() const;
    QPushButton* refreshButton() const { return refreshButton_; }
    void refresh();

private:
    void rebuildRows();
    void scheduleRefresh();
    void startRefresh();

    ModelManager& models_;
    bool refreshing_ = false;
    NextTurnRefresh refreshOnce_{this, [this] { refresh(); }};
    QList<ModelDescriptor> shownCatalog_;
    QVBoxLayout* list_;
    QLabel* note_;
    QLabel* cloudOnly_;
    QPushButton* refreshButton_;
    std::vector<Subscription> subscriptions_;
};

} // namespace talvenor
