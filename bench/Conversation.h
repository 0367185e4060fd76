#pragma once

// A meeting's sound for the recorder's benchmark: two people taking turns, each on their own
// side (the microphone, and what the speakers play), with pauses, short replies while the other
// talks, and each side's noise floor. The voices are espeak-ng's synthetic ones (a Debian
// package that scripts/setup installs); an encoder spends very differently on a steady tone, on
// speech and on near-silence, so a benchmark of a recorder must hear what a meeting sounds like.

#include "app/WavFile.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace talvenor::bench {

struct Conversation {
    static constexpr int rate = 48000;
    std::vector<float> microphone; // the user, at 48 kHz
    std::vector<float> speakers;   // the other side, as the call application plays it
};

namespace conversation_detail {

// One utterance by espeak-ng at 48 kHz (it speaks at 22 050 Hz, 16 bit), peaking at `peak`.
inline std::optional<std::vector<float>> speak(const QString& voice, int wordsPerMinute, const QString& text,
                                               const QString& wavPath, float peak)
{
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-s"),
                                               QString::number(wordsPerMinute), QStringLiteral("-w"), wavPath, text});
    if (!espeak.waitForFinished(20000) || espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0)
        return std::nullopt;
    QFile f(wavPath);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray wav = f.readAll();
    // RIFF chunks: "fmt " then "data".
    qsizetype at = 12;
    int sourceRate = 0;
    QByteArray data;
    while (at + 8 <= wav.size()) {
        const QByteArray id = wav.mid(at, 4);
        const auto size = qsizetype(qFromLittleEndian<quint32>(wav.constData() + at + 4));
        if (id == "fmt " && size >= 16)
            sourceRate = int(qFromLittleEndian<quint32>(wav.constData() + at + 12));
        if (id == "data") {
            data = wav.mid(at + 8, std::min(size, wav.size() - at - 8));
            break;
        }
        at += 8 + size + (size & 1);
    }
    if (sourceRate <= 0 || data.size() < 4)
        return std::nullopt;
    const qsizetype inCount = data.size() / 2;
    std::vector<float> in(static_cast<size_t>(inCount));
    float loudest = 1e-6f;
    for (qsizetype i = 0; i < inCount; ++i) {
        in[size_t(i)] = float(qFromLittleEndian<qint16>(data.constData() + 2 * i)) / 32768.0f;
        loudest = std::max(loudest, std::abs(in[size_t(i)]));
    }
    // Linear interpolation is enough here: what it adds above 11 kHz never reaches a 16 kHz file.
    const auto outCount = size_t(double(inCount) * Conversation::rate / sourceRate);
    std::vector<float> out(outCount);
    const float gain = peak / loudest;
    for (size_t i = 0; i < outCount; ++i) {
        const double x = double(i) * sourceRate / Conversation::rate;
        const auto k = size_t(x);
        const float a = in[std::min(k, in.size() - 1)];
        const float b = in[std::min(k + 1, in.size() - 1)];
        out[i] = gain * (a + float(x - double(k)) * (b - a));
    }
    return out;
}

// A small, fixed pseudo-random sequence: the same conversation in every run.
struct Dice {
    uint32_t state;
    double next() // 0…1
    {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 24);
    }
};

inline void mixInto(std::vector<float>& track, size_t at, const std::vector<float>& sound)
{
    for (size_t i = 0; i < sound.size() && at + i < track.size(); ++i)
        track[at + i] += sound[i];
}

} // namespace conversation_detail

// `seconds` of two people in a meeting, or none when espeak-ng cannot be run.
inline std::optional<Conversation> makeConversation(double seconds)
{
    using namespace conversation_detail;
    QTemporaryDir dir;
    const QStringList user = {
        QStringLiteral("Okay, so let's go over the numbers from last week. The pilot went better than we expected."),
        QStringLiteral("The team in Lisbon wants to start in March. I think we should say yes, but only if the "
                       "budget holds."),
        QStringLiteral("Good question. I asked finance on Monday and they said the second quarter is still open."),
        QStringLiteral("Let me share my screen for a second. You should see the chart now, the blue line is the "
                       "new version."),
        QStringLiteral("Right, and that dip in the middle is the holiday, nothing to worry about."),
        QStringLiteral("So what I'd propose is this: we hire one person now and decide on the second in April."),
    };
    const QStringList other = {
        QStringLiteral("That sounds right to me. What worries me is the support load."),
        QStringLiteral("Last time we doubled the users, the queue tripled within two weeks. Can we get two more "
                       "people on it before we start?"),
        QStringLiteral("Yes, I can see it. Could you zoom in a little on the last two weeks?"),
        QStringLiteral("Okay. And what about the translations, are they done, or is that still waiting on the "
                       "agency?"),
        QStringLiteral("I'm fine with that. Let's write it down and send it to everyone after the call."),
    };
    const QStringList replies = {QStringLiteral("Mm-hm."), QStringLiteral("Right."), QStringLiteral("Yes."),
                                 QStringLiteral("Okay."), QStringLiteral("Sure.")};
    auto speakAll = [&](const QStringList& lines, const QString& voice, int speed, float peak, const QString& tag) {
        std::vector<std::vector<float>> out;
        for (int i = 0; i < lines.size(); ++i) {
            auto sound = speak(voice, speed, lines[i], dir.filePath(QStringLiteral("%1-%2.wav").arg(tag).arg(i)), peak);
            if (!sound)
                return std::vector<std::vector<float>>{};
            out.push_back(std::move(*sound));
        }
        return out;
    };
    // The user close to the microphone; the other side a little quieter, as a call plays it.
    const auto userLines = speakAll(user, QStringLiteral("en-us+m3"), 165, 0.5f, QStringLiteral("user"));
    const auto otherLines = speakAll(other, QStringLiteral("en-gb+f2"), 170, 0.35f, QStringLiteral("other"));
    const auto userReplies = speakAll(replies, QStringLiteral("en-us+m3"), 165, 0.35f, QStringLiteral("ur"));
    const auto otherReplies = speakAll(replies, QStringLiteral("en-gb+f2"), 170, 0.25f, QStringLiteral("or"));
    if (userLines.empty() || otherLines.empty() || userReplies.empty() || otherReplies.empty())
        return std::nullopt;

    Conversation c;
    const auto length = size_t(seconds * Conversation::rate);
    c.microphone.assign(length, 0.0f);
    c.speakers.assign(length, 0.0f);
    Dice dice{20261218u};
    size_t at = size_t(0.5 * Conversation::rate);
    size_t userLine = 0, otherLine = 0;
    bool userTalks = true;
    while (at < length) {
        // A turn: one or two sentences, a breath between them; now and then the listener
        // answers a word in the middle of it.
        const int sentences = dice.next() < 0.5 ? 1 : 2;
        for (int s = 0; s < sentences && at < length; ++s) {
            const auto& line = userTalks ? userLines[userLine++ % userLines.size()]
                                         : otherLines[otherLine++ % otherLines.size()];
            mixInto(userTalks ? c.microphone : c.speakers, at, line);
            if (dice.next() < 0.4) {
                const auto& reply = userTalks ? otherReplies[size_t(dice.next() * 5) % otherReplies.size()]
                                              : userReplies[size_t(dice.next() * 5) % userReplies.size()];
                mixInto(userTalks ? c.speakers : c.microphone, at + line.size() / 2, reply);
            }
            at += line.size() + size_t((0.25 + 0.3 * dice.next()) * Conversation::rate);
        }
        // The pause before the other one answers.
        at += size_t((0.3 + 1.2 * dice.next()) * Conversation::rate);
        userTalks = !userTalks;
    }
    // Noise floors (uniform noise, RMS = width / sqrt(12)): a laptop microphone's own hiss and
    // room, about -62 dBFS, and the far side's comfort noise as the call plays it, about -72 dBFS.
    for (size_t i = 0; i < length; ++i) {
        c.microphone[i] += 0.0028f * float(dice.next() - 0.5);
        c.speakers[i] += 0.00087f * float(dice.next() - 0.5);
    }
    return c;
}

// A 48 kHz mono 16-bit WAV file of `track`.
inline bool writeWav(const QString& path, const std::vector<float>& track)
{
    const QByteArray samples(reinterpret_cast<const char*>(track.data()), qsizetype(track.size() * sizeof(float)));
    const std::optional<QByteArray> wav = WavFile::wav16(samples, Conversation::rate);
    QFile f(path);
    return wav && f.open(QIODevice::WriteOnly) && f.write(*wav) == wav->size();
}

} // namespace talvenor::bench
