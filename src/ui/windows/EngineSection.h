#pragma once

// The engine choice in the tray window: the cloud recogniser or the on-device model,
// and what the choice means for the spoken language now. Main thread.

#include "recognition/EngineSelection.h"
#include "recognition/ModelDescriptor.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace talvenor {

class AppOperations;
class AppState;
class ModelManager;

enum class EngineStatus { cloudSignedIn, cloudSignedOut, noModel, installed, downloading, notInstalled };

struct EngineSectionState {
    EngineSelection engine = EngineSelection::cloud;
    bool signedIn = false;
    std::optional<QString> preferredLanguageCode;
    std::optional<ModelDescriptor> model; // the catalogue's model for the language
    QSet<QString> installedIds;
    QHash<QString, double> progress;
    std::optional<QString> lastError;
};

struct EngineSectionModel {
    EngineStatus status = EngineStatus::cloudSignedOut;
    QString text;             // the status line (every case but the download offer)
    bool readyMark = false;   // the green check before the ready line
    bool progressVisible = false;
    double progress = 0;
    bool downloadVisible = false;
    QString downloadTitle;
    QString note;             // under the download button
    std::optional<QString> error;
};

namespace EngineSectionPresenter {
EngineSectionModel present(const EngineSectionState& state);
// "eng" when no language is chosen (automatic detection).
QString languageCode(const std::optional<QString>& preferred);
// The fixed list's name for the code, or the code in upper case.
QString languageName(const QString& code);
// The fraction as whole per cent, truncated: 0.999 is 99.
int wholePercent(double fraction);
qint64 modelBytes(const ModelDescriptor& model);
} // namespace EngineSectionPresenter

class EngineSection : public QWidget {
    Q_OBJECT
public:
    EngineSection(AppState& appState, ModelManager& models, AppOperations& operations, QWidget* parent = nullptr);
    void refresh();
    EngineSectionState currentState() const;

private:
    AppState& appState_;
    ModelManager& models_;
    AppOperations& operations_;
    QToolButton* cloud_;
    QToolButton* local_;
    QLabel* readyMark_;
    QLabel* status_;
    QProgressBar* progress_;
    QPushButton* download_;
    QLabel* note_;
    QLabel* error_;
};

} // namespace talvenor
