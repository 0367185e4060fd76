/*
 * Builds the list of speech models known without asking a server, each with its languages, licence
 * text and files to download. Most file addresses hang off the model host, which is read afresh at
 * each call, so a list keeps the host in force when it was built; the multilingual model's files
 * come from a separate hub address instead. Each file gets a name, an address and a size in bytes,
 * with its digest left unknown, so the list itself gives sizes but no checksums.
 */
#include "recognition/BuiltInCatalog.h"

namespace talvenor {

// An unset and an empty variable both give the built-in address. Callers append paths that begin
// with a slash, so all trailing slashes are removed first: host/base// becomes host/base.
QUrl modelsHost()
{
    const QString overridden = qEnvironmentVariable("TALVENOR_MODELS_URL");
    QString host = overridden.isEmpty() ? QStringLiteral(TALVENOR_DEFAULT_MODELS_URL) : overridden;
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    return QUrl(host);
}

// Appending to the existing path rather than replacing it keeps a host with a base path working:
// /base gives /base/models/models.json.
QUrl manifestURL()
{
    QUrl url = modelsHost();
    url.setPath(url.path() + QStringLiteral("/models/models.json"));
    return url;
}

namespace {

using File = ModelDescriptor::File;

// Built during static initialisation, so builtInCatalog must not be called from another source
// file's static initialiser, where this string may not exist yet.
const QString transducer = QStringLiteral("sherpa-online-transducer");

// The model id is the folder name, so changing an id also moves the addresses of its files, as in
// /models/kroko-en-2025-08-06/tokens.txt.
QUrl hosted(const QString& id, const QString& name)
{
    QUrl url = modelsHost();
    url.setPath(url.path() + QStringLiteral("/models/") + id + QLatin1Char('/') + name);
    return url;
}

// Files sit directly under the hub address with no model folder, and TALVENOR_MODELS_URL has no
// effect here.
QUrl onHub(const QString& name)
{
    QString base = QStringLiteral(TALVENOR_DEFAULT_MODEL_HUB_URL);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QLatin1Char('/') + name);
}

QList<File> hostedFiles(const QString& id, const QList<std::pair<QString, qint64>>& files)
{
    QList<File> out;
    for (const auto& [name, bytes] : files)
        out << File{name, hosted(id, name), ModelDescriptor::unknownDigest, bytes};
    return out;
}

// The code goes into the id and the three-letter form into the language list: fr gives
// kroko-fr-2025-08-06 and fra. The joiner's size is fixed below because the Kroko models listed
// share it; the other sizes are passed in.
ModelDescriptor kroko(const QString& code, const QString& language, const QString& lang, qint64 encoder,
                      qint64 decoder, qint64 tokens, bool unpacked)
{
    const QString id = QStringLiteral("kroko-%1-2025-08-06").arg(code);
    QString attribution = QStringLiteral(
        "Kroko ASR community model by Banafo, published at https://huggingface.co/Banafo/Kroko-ASR.");
    // CC BY-SA asks that changes be indicated, so models split out of a bundle say so.
    if (unpacked)
        attribution += QStringLiteral(" Unpacked from its published bundle into separate encoder, decoder and joiner files.");
    return {id,
            QStringLiteral("Kroko %1 (community)").arg(language),
            {lang},
            transducer,
            QStringLiteral("CC BY-SA 4.0"),
            attribution,
            hostedFiles(id, {{"encoder.onnx", encoder}, {"decoder.onnx", decoder}, {"joiner.onnx", 336817},
                             {"tokens.txt", tokens}}),
            std::nullopt,
            std::nullopt};
}

} // namespace

QList<ModelDescriptor> builtInCatalog()
{
    QList<ModelDescriptor> list;
    list << kroko("en", "English", "eng", 70092599, 617488, 6310, false)
         << kroko("fr", "French", "fra", 70092599, 617488, 5415, false)
         << kroko("de", "German", "deu", 70091557, 617489, 5606, false)
         << kroko("es", "Spanish", "spa", 154878102, 617488, 6385, false)
         << kroko("it", "Italian", "ita", 154878660, 617488, 6107, true)
         << kroko("nl", "Dutch", "nld", 154878660, 617488, 6241, true)
         << kroko("pt", "Portuguese", "por", 154878660, 617488, 6235, true)
         << kroko("sv", "Swedish", "swe", 154877618, 617488, 5706, true);

    // Stands before the multilingual model, which also lists rus, so a search in list order meets
    // this smaller one first.
    const QString vosk = QStringLiteral("vosk-ru-small-int8-2025-08-16");
    list << ModelDescriptor{vosk,
                            QStringLiteral("Vosk Russian small"),
                            {QStringLiteral("rus")},
                            transducer,
                            QStringLiteral("Apache 2.0"),
                            QStringLiteral("Small streaming Vosk model for Russian by Alpha Cephei, exported for "
                                           "sherpa-onnx by the k2-fsa project."),
                            hostedFiles(vosk, {{"encoder.int8.onnx", 26214060}, {"decoder.onnx", 2093080},
                                               {"joiner.int8.onnx", 259417}, {"tokens.txt", 6388}}),
                            std::nullopt,
                            std::nullopt};

    // Shared by three of the four names; the encoder and joiner add .int8.onnx after it, the
    // decoder plain .onnx. The result is also the last part of the hub address, so it must match
    // the published name exactly.
    const QString suffix = QStringLiteral("-epoch-75-avg-11-chunk-16-left-128");
    QList<File> hubFiles;
    for (const auto& [name, bytes] : QList<std::pair<QString, qint64>>{
             {QStringLiteral("encoder") + suffix + QStringLiteral(".int8.onnx"), 296583597},
             {QStringLiteral("decoder") + suffix + QStringLiteral(".onnx"), 33837085},
             {QStringLiteral("joiner") + suffix + QStringLiteral(".int8.onnx"), 8257421},
             {QStringLiteral("tokens.txt"), 195244}})
        hubFiles << File{name, onHub(name), ModelDescriptor::unknownDigest, bytes};
    list << ModelDescriptor{QStringLiteral("pcstarling-multilingual-int8-2025-02-10"),
                            QStringLiteral("PengChengStarling multilingual (Russian, Arabic, Indonesian, Japanese, "
                                           "Thai, Vietnamese, Chinese)"),
                            {"rus", "ara", "ind", "jpn", "tha", "vie", "zho"},
                            transducer,
                            QStringLiteral("Not stated by the publisher"),
                            QStringLiteral("PengChengStarling streaming Zipformer by Peng Cheng Laboratory, exported "
                                           "for sherpa-onnx and served from its public model hub repository."),
                            hubFiles,
                            std::nullopt,
                            std::nullopt};

    const QString taltech = QStringLiteral("taltech-et-en-large-int8-2026-08-10");
    // Lists est alone, so in this catalog eng is found only on the Kroko English model.
    list << ModelDescriptor{taltech,
                            QStringLiteral("TalTech Estonian and English (large, int8)"),
                            {QStringLiteral("est")},
                            transducer,
                            QStringLiteral("MIT"),
                            QStringLiteral("Estonian-English streaming Zipformer by the TalTech Laboratory of "
                                           "Language Technology, quantised to int8."),
                            hostedFiles(taltech, {{"encoder.int8.onnx", 154895904}, {"decoder.int8.onnx", 796689},
                                                  {"joiner.int8.onnx", 517416}, {"tokens.txt", 11493}}),
                            std::nullopt,
                            std::nullopt};
    return list;
}

} // namespace talvenor
