// Server messages of the transcription socket, as text frames and as binary frames.

#include "FuzzCheck.h"
#include "recognition/TranscriptionService.h"

#include <cstdint>

using namespace talvenor;

namespace {

int rank(TranscriptionServerEvent::Kind kind)
{
    using Kind = TranscriptionServerEvent::Kind;
    switch (kind) {
    case Kind::partial: return 0;
    case Kind::final: return 1;
    case Kind::structuredOutput: return 2;
    case Kind::otherError:
    case Kind::unauthorized: return 3;
    case Kind::audioURL: return 4;
    }
    return -1;
}

void check(const QString& text)
{
    const auto events = TranscriptionService::events(text);
    if (!events)
        return;
    // At most one event per member, always in the fixed order.
    FUZZ_CHECK(events->size() <= 5);
    int last = -1;
    for (const TranscriptionServerEvent& event : *events) {
        const int r = rank(event.kind);
        FUZZ_CHECK(r > last);
        last = r;
        if (event.kind == TranscriptionServerEvent::Kind::partial ||
            event.kind == TranscriptionServerEvent::Kind::final ||
            event.kind == TranscriptionServerEvent::Kind::structuredOutput)
            FUZZ_CHECK(!event.text.isEmpty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // A text frame arrives as text already; a binary frame only when it is UTF-8.
    check(QString::fromUtf8(bytes));
    if (const auto text = TranscriptionService::textOfBinaryFrame(bytes)) {
        FUZZ_CHECK(text->toUtf8() == bytes);
        check(*text);
    }
    return 0;
}
