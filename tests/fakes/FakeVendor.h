#pragma once

// A language-model vendor on its own FakeService: the Anthropic messages shape, the
// chat-completions shape (OpenAI, xAI) or the Gemini shape. Answers come from a script
// (statuses, bodies, silence), then the default reply in the vendor's shape.

#include "fakes/FakeService.h"

namespace talvenor::test {

class FakeVendor {
public:
    enum class Shape { anthropic, chat, gemini };
    explicit FakeVendor(Shape shape);

    Shape shape;
    FakeService service;
    QList<FakeResponse> script;                  // taken from the front, one per request
    QString replyText = QStringLiteral("Cleaned text.");

    // A 200 answer carrying `text` in this vendor's shape.
    FakeResponse reply(const QString& text) const;
    QList<FakeRequest> requests() const { return service.requests(); }
    // The user content and system prompt of a recorded request, whatever the shape.
    static QString userContent(const FakeRequest& request, Shape shape);
    static QString systemPrompt(const FakeRequest& request, Shape shape);
    static QString model(const FakeRequest& request, Shape shape);
};

// Points the four vendor hosts at fakes (and trusts them) while it lives.
class VendorHostsOverride {
public:
    VendorHostsOverride(const FakeVendor& anthropic, const FakeVendor& openai, const FakeVendor& xai,
                        const FakeVendor& gemini);
    ~VendorHostsOverride();
};

} // namespace talvenor::test
