#pragma once

// The description of a failed backend request as the call and conference features show
// it after their own sentence. The backend client's errors carry no text of their own, so
// they read as the desktop's generic "could not be completed" line with the error's case;
// other failures (transport) bring their own, already free of addresses' secrets.

#include "services/APIService.h"

#include <QString>

#include <exception>

namespace talvenor {

inline QString errorDescription(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const APIServiceError& e) {
        return QStringLiteral("The operation could not be completed. (Talvenor.APIServiceError error %1.)")
            .arg(int(e.kind));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("The operation could not be completed.");
    }
}

// The server's own message of a refused request, when the failure is one.
inline std::optional<QString> serverMessage(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const APIServiceError& e) {
        if (e.kind == APIServiceError::Kind::graphqlError)
            return e.message;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace talvenor
