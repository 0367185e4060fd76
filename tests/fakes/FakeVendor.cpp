/*
 * Plays the vendor side of an HTTP exchange: the constructor registers one POST route for the
 * chosen shape, and its handler takes scripted responses first, then falls back to the default
 * reply. The reply builder writes the response JSON and the static readers pick the matching
 * fields out of a recorded request, so a change to a shape usually touches both. The override
 * object hands the fakes' addresses to the program through environment variables, so the fakes
 * have to exist before it does.
 */
#include "fakes/FakeVendor.h"

#include "foundation/TlsTrust.h"

#include <QJsonArray>
#include <QJsonObject>

namespace talvenor::test {

FakeVendor::FakeVendor(Shape shape) : shape(shape)
{
    // The Gemini shape carries the model name in the path, hence the wildcard; model() cuts it out
    // again.
    const QString path = shape == Shape::anthropic ? QStringLiteral("/v1/messages")
        : shape == Shape::chat                     ? QStringLiteral("/v1/chat/completions")
                                                   : QStringLiteral("/v1beta/models/*");
    // Script and reply text are read at request time, so a test may change them after
    // construction. The lambda holds this, so the object must keep its address while the service
    // can answer.
    service.route("POST", path, [this](const FakeRequest&) {
        if (!script.isEmpty())
            return script.takeFirst();
        return reply(replyText);
    });
}

FakeResponse FakeVendor::reply(const QString& text) const
{
    QJsonObject body;
    switch (shape) {
    case Shape::anthropic:
        body = QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
        break;
    case Shape::chat:
        body = QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"role", "assistant"}, {"content", text}}}}}}};
        break;
    case Shape::gemini:
        body = QJsonObject{
            {"candidates", QJsonArray{QJsonObject{{"content", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", text}}}}}}}}}};
        break;
    }
    return FakeResponse::json(QJsonDocument(body));
}

QString FakeVendor::userContent(const FakeRequest& request, Shape shape)
{
    // A missing key or a too short array gives an undefined QJsonValue, so the result is then an
    // empty string.
    const QJsonObject body = request.json().object();
    switch (shape) {
    case Shape::anthropic: return body["messages"].toArray().first()["content"].toString();
    // Index 1 presumes a system message at index 0, which is where systemPrompt() looks for it.
    case Shape::chat: return body["messages"].toArray().at(1)["content"].toString();
    case Shape::gemini: return body["contents"].toArray().first()["parts"].toArray().first()["text"].toString();
    }
    return {};
}

QString FakeVendor::systemPrompt(const FakeRequest& request, Shape shape)
{
    const QJsonObject body = request.json().object();
    switch (shape) {
    case Shape::anthropic: return body["system"].toString();
    case Shape::chat: return body["messages"].toArray().first()["content"].toString();
    case Shape::gemini: return body["systemInstruction"]["parts"].toArray().first()["text"].toString();
    }
    return {};
}

QString FakeVendor::model(const FakeRequest& request, Shape shape)
{
    if (shape == Shape::gemini) {
        // "/v1beta/models/abc:generateContent" becomes "abc:generateContent", then "abc". Without
        // the suffix lastIndexOf gives -1, and left(-1) keeps the whole string.
        QString p = request.path.mid(QStringLiteral("/v1beta/models/").size());
        return p.left(p.lastIndexOf(QStringLiteral(":generateContent")));
    }
    return request.json().object()["model"].toString();
}

VendorHostsOverride::VendorHostsOverride(const FakeVendor& anthropic, const FakeVendor& openai, const FakeVendor& xai,
                                         const FakeVendor& gemini)
{
    // The variables belong to the whole process, so keep one override alive at a time: the first
    // one destroyed resets them for any other.
    qputenv("TALVENOR_ANTHROPIC_URL", anthropic.service.baseUrl().toEncoded());
    qputenv("TALVENOR_OPENAI_URL", openai.service.baseUrl().toEncoded());
    qputenv("TALVENOR_XAI_URL", xai.service.baseUrl().toEncoded());
    qputenv("TALVENOR_GEMINI_URL", gemini.service.baseUrl().toEncoded());
    for (const FakeVendor* v : {&anthropic, &openai, &xai, &gemini})
        TlsTrust::addCaCertificates(v->service.caCertificates());
}

// Overwrites the variables instead of restoring them, so values set before the override do not
// come back.
VendorHostsOverride::~VendorHostsOverride()
{
    // Never the real hosts in a test: a closed loopback port.
    for (const char* name : {"TALVENOR_ANTHROPIC_URL", "TALVENOR_OPENAI_URL", "TALVENOR_XAI_URL", "TALVENOR_GEMINI_URL"})
        qputenv(name, "https://127.0.0.1:9");
    TlsTrust::clearAddedCaCertificates();
}

} // namespace talvenor::test
