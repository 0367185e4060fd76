/*
 * An exception that carries the id of the model that failed and words its message around it;
 * outside code makes one through the static factory, since the constructor is private.
 */
#pragma once

#include <QString>

#include <exception>

namespace talvenor {

// Failures of the on-device engine; the description is shown to the user.
class LocalEngineError : public std::exception {
public:
    enum class Case { modelFailedToLoad };

    static LocalEngineError modelFailedToLoad(const QString& modelId) { return {Case::modelFailedToLoad, modelId}; }

    Case kind() const { return kind_; }
    const QString& modelId() const { return modelId_; }
    QString description() const
    {
        return QStringLiteral("The model ") + modelId_ + QStringLiteral(" could not be loaded.");
    }
    const char* what() const noexcept override { return what_.constData(); }

private:
    LocalEngineError(Case kind, const QString& modelId)
        : kind_(kind), modelId_(modelId), what_(description().toUtf8())
    {
    }
    Case kind_;
    QString modelId_;
    // Must stay declared after modelId_: members are initialised in declaration order, and
    // description() reads modelId_.
    QByteArray what_;
};

} // namespace talvenor
