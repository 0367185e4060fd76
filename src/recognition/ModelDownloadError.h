#pragma once

// Why a model download ended. The user reads description() after "Download failed: "; the
// log line carries text(), which names the case.

#include <QString>

#include <exception>

namespace talvenor {

class ModelDownloadError : public std::exception {
public:
    enum class Kind {
        checksumMismatch, // detail: the file's name
        failure,          // detail: the description of what went wrong (transfer, disk, sizes)
    };

    static ModelDownloadError checksumMismatch(const QString& fileName) { return {Kind::checksumMismatch, fileName}; }
    static ModelDownloadError failure(const QString& description) { return {Kind::failure, description}; }

    Kind kind() const { return kind_; }
    const QString& detail() const { return detail_; }

    QString description() const
    {
        if (kind_ == Kind::checksumMismatch)
            return detail_ + QStringLiteral(" did not match its checksum.");
        return detail_;
    }
    QString text() const
    {
        if (kind_ == Kind::checksumMismatch)
            return QStringLiteral("checksumMismatch(\"%1\")").arg(detail_);
        return detail_;
    }
    const char* what() const noexcept override { return "model download failed"; }

private:
    ModelDownloadError(Kind kind, QString detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    QString detail_;
};

// A download ended by remove(): ends silently.
struct ModelDownloadCancelled : std::exception {
    const char* what() const noexcept override { return "model download cancelled"; }
};

} // namespace talvenor
