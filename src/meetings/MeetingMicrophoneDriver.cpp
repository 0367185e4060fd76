/*
 * Decides the state of the virtual microphone's host and installs it as a systemd user unit.
 * Paths, the file list, the systemctl program and the feed probe come from one process-wide
 * settings object, so overrides must be in place before status() or install() runs. status()
 * compares the installed and bundled version numbers, then looks for the feed. install() is a
 * coroutine that checks the shipped files, builds a staging copy, swaps it in, writes the unit,
 * runs systemctl step by step and polls for the feed. Its first error ends the run and is
 * returned; an empty optional means success.
 */
#include "meetings/MeetingMicrophoneDriver.h"

#include "audio/AudioDevices.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <qcoro/qcoroprocess.h>
#include <QSaveFile>
#include <QStandardPaths>
#include <QXmlStreamReader>

#include <coroutine>
#include <unistd.h>

namespace talvenor {

namespace {

struct Settings {
    // An empty folder here means the default location, worked out anew on each call. bundledPath
    // is optional instead, because there an empty path has its own meaning: no bundle at all.
    QString installFolder;
    std::optional<QString> bundledPath;
    QList<MeetingMicrophoneDriver::ShippedFile> shipped;
    QString unitFolder;
    QString systemctl = QStringLiteral("systemctl");
    std::function<bool()> feedProbe;
};

Settings& settings()
{
    // Built on first use, so a setter called during another file's static initialisation still
    // finds a constructed object.
    static Settings s;
    return s;
}

bool feedFound()
{
    if (settings().feedProbe)
        return settings().feedProbe();
    // An id of 0 counts as no device, the same as no answer.
    const auto id = AudioDevices::deviceID(AudioDevices::virtualFeedUID);
    return id && *id != 0;
}

// Resumes the coroutine after seconds on the installed clock (virtual in tests).
struct Pause {
    double seconds;
    // Suspends even for zero seconds, so the rest of the coroutine is resumed from the clock's
    // callback.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        Clock::shared().after(seconds, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

QString sha256Of(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads through the device rather than loading the whole file into memory. The result is
    // lower-case hex, which is why install() lower-cases the recorded digest before comparing. A
    // file that can't be opened or read gives an empty string.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// A shipped file's path must stay inside the bundle: relative, no "..", no empty parts.
bool safeRelative(const QString& path)
{
    if (path.isEmpty() || path.startsWith('/'))
        return false;
    // Splitting keeps empty parts, so "Contents//x" and "Contents/" are refused along with
    // "Contents/../x".
    for (const QString& part : path.split('/'))
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    return true;
}

MeetingMicrophoneDriver::InstallError failed(const QString& text)
{
    return {MeetingMicrophoneDriver::InstallError::Kind::failed, text};
}

// Awaited: the main thread goes on with its events while systemctl runs.
QCoro::Task<std::optional<QString>> runSystemctl(QStringList arguments)
{
    std::optional<QString> failure;
    // Held by the coroutine frame, so the process object outlives both suspensions below and is
    // destroyed when the coroutine ends.
    auto process = std::make_unique<QProcess>();
    // Built outside the awaited expression: the compiler in use mishandles arrays kept
    // across a suspension.
    const QString program = settings().systemctl;
    QStringList all{QString::fromLatin1("--user")};
    all += arguments;
    // Waits up to 10 s for the start, then up to 30 s for the exit; each limit has its own
    // message. Only a normal exit with code 0 counts as success.
    const bool started =
        co_await qCoro(*process).start(program, all, QIODevice::ReadOnly, std::chrono::milliseconds(10000));
    if (!started) {
        failure = QString::fromLatin1("systemctl could not be started.");
    } else if (!co_await qCoro(*process).waitForFinished(std::chrono::milliseconds(30000))) {
        process->kill(); // gone at once: its reaping on destruction takes no time
        failure = QString::fromLatin1("systemctl did not finish.");
    } else if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        const QString said = QString::fromUtf8(process->readAllStandardError()).trimmed();
        const QString detail = said.isEmpty() ? QString::fromLatin1(".") : QString::fromLatin1(": ") + said;
        // Both values go into a single arg() call, which fills the places in one pass, so a "%1"
        // inside systemctl's own error output is not taken for a placeholder.
        failure = QString::fromLatin1("systemctl --user %1 failed%2").arg(arguments.join(QLatin1Char(' ')), detail);
    }
    co_return failure;
}

} // namespace

QString MeetingMicrophoneDriver::InstallError::description() const
{
    switch (kind) {
    // The text completes this sentence, so messages handed to failed() should read on after a
    // colon and bring their own full stop.
    case Kind::failed:
        return QStringLiteral("Talvenor Microphone could not be installed: ") + text;
    case Kind::notBundled:
        return QStringLiteral("This copy of Talvenor has no Talvenor Microphone to install.");
    case Kind::cancelled:
        return {};
    case Kind::didNotLoad:
        return QStringLiteral("Talvenor Microphone is installed but did not start. Restarting the computer starts it.");
    }
    return {};
}

QString MeetingMicrophoneDriver::installFolder()
{
    if (!settings().installFolder.isEmpty())
        return settings().installFolder;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/talvenor/audio";
}

void MeetingMicrophoneDriver::setInstallFolder(const QString& folder)
{
    settings().installFolder = folder;
}

QString MeetingMicrophoneDriver::installedPath()
{
    return installFolder() + '/' + kBundleName;
}

std::optional<QString> MeetingMicrophoneDriver::bundledPath()
{
    // Only an unset path falls back to the folder beside the executable. A path set to empty stays
    // empty and is reported as no bundle.
    QString path = settings().bundledPath.value_or(QCoreApplication::applicationDirPath() + "/PlugIns/" + kBundleName);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    return path;
}

void MeetingMicrophoneDriver::setBundledPath(const QString& path)
{
    settings().bundledPath = path;
}

void MeetingMicrophoneDriver::setShippedFiles(const QList<ShippedFile>& files)
{
    settings().shipped = files;
}

QString MeetingMicrophoneDriver::unitFolder()
{
    if (!settings().unitFolder.isEmpty())
        return settings().unitFolder;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/systemd/user";
}

void MeetingMicrophoneDriver::setUnitFolder(const QString& folder)
{
    settings().unitFolder = folder;
}

void MeetingMicrophoneDriver::setSystemctl(const QString& program)
{
    settings().systemctl = program;
}

void MeetingMicrophoneDriver::setFeedProbe(std::function<bool()> probe)
{
    // Setting an empty function brings back the sound server lookup, since feedFound() tests the
    // probe before calling it.
    settings().feedProbe = std::move(probe);
}

std::optional<qint64> MeetingMicrophoneDriver::parseVersion(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    int i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size())
        return std::nullopt;
    // Checked by hand because toLongLong() would also accept surrounding spaces. "+7" gives 7 and
    // "-3" gives -3, while "1.2", " 7" and a lone "-" give none.
    for (int j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10); // rejects values outside 64 bits
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<qint64> MeetingMicrophoneDriver::version(const QString& bundlePath)
{
    QFile file(bundlePath + "/Contents/Info.plist");
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A property list: the top <dict>'s <key>CFBundleVersion</key> and the element after it.
    QXmlStreamReader xml(&file);
    // Counts open elements: the plist is 1, its dict 2, and keys and values 3. For a
    // CFBundleVersion key followed by a string "12", the key raises depth to 3 and back to 2, then
    // the string raises it to 3 again and 12 is returned.
    int depth = 0;
    bool sawKey = false;
    bool inTopDict = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const auto name = xml.name();
            if (depth == 2 && name == u"dict") {
                inTopDict = true;
                continue;
            }
            if (!inTopDict || depth != 3)
                continue;
            if (name == u"key") {
                const QString key = xml.readElementText();
                // readElementText() has already consumed the end tag, so the EndElement branch
                // won't see it and depth must be lowered here.
                --depth;
                if (sawKey)
                    return std::nullopt; // the entry had no value
                sawKey = key == u"CFBundleVersion";
                continue;
            }
            if (sawKey) {
                // The number must be held in a string element; an integer element in its place
                // gives none.
                if (name != u"string")
                    return std::nullopt;
                return parseVersion(xml.readElementText());
            }
            // Steps over another key's value whole, so a CFBundleVersion inside a nested dict is
            // never matched. The end tag is consumed here too, hence the manual decrement.
            xml.skipCurrentElement();
            --depth;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    // Reached when the key is absent, and also on malformed XML, because atEnd() turns true after
    // a parse error.
    return std::nullopt;
}

MeetingMicrophoneDriver::Status MeetingMicrophoneDriver::status()
{
    const auto installed = version(installedPath());
    const auto bundled = bundledPath();
    // With no bundle there is nothing to install from, so the answer is only whether an existing
    // installation works.
    if (!bundled)
        return installed && feedFound() ? Status::ready : Status::unavailable;
    if (!installed)
        return Status::notInstalled;
    const auto carried = version(*bundled);
    // Only a strictly higher bundled number asks for an update: 12 over 11 is outdated even while
    // the feed is running, but 11 over 11 or 11 over 12 is not. An unreadable bundled version
    // never does.
    if (carried && *carried > *installed)
        return Status::outdated;
    return feedFound() ? Status::ready : Status::notLoaded;
}

QString MeetingMicrophoneDriver::execStartLine(const QString& path)
{
    // systemd's own quoting: inside double quotes, backslash escapes; "%" and "$" are
    // its specifiers and variables, doubled to stand for themselves.
    QString quoted;
    // For example, /data/a$b/50% becomes ExecStart="/data/a$$b/50%%". The surrounding quotes keep
    // a path with spaces as one word.
    for (const QChar c : path) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        if (c == '$')
            quoted += '$';
        quoted += c;
    }
    return QStringLiteral("ExecStart=\"%1\"").arg(quoted);
}

QCoro::Task<std::optional<MeetingMicrophoneDriver::InstallError>> MeetingMicrophoneDriver::install()
{
    const auto bundled = bundledPath();
    if (!bundled)
        co_return InstallError{InstallError::Kind::notBundled, {}};
    const QList<ShippedFile> shipped = settings().shipped;
    bool hasHost = false;
    for (const ShippedFile& file : shipped)
        hasHost = hasHost || file.relativePath == u"Contents/talvenor-audio";
    // The unit's ExecStart names Contents/talvenor-audio, so a list without it would install a
    // service with nothing to run.
    if (shipped.isEmpty() || !hasHost)
        co_return failed(QStringLiteral("the installer could not be prepared."));

    // Only files the build shipped, and only as the build made them.
    for (const ShippedFile& file : shipped) {
        const QString source = *bundled + '/' + file.relativePath;
        const QFileInfo info(source);
        // isFile() follows links, so a link to a regular file would pass it; links need their own
        // test.
        if (!safeRelative(file.relativePath) || info.isSymLink() || !info.isFile())
            co_return failed(QStringLiteral("%1 is missing from this copy of Talvenor.").arg(file.relativePath));
        if (sha256Of(source) != file.sha256.toLower())
            co_return failed(QStringLiteral("%1 is not the file this copy of Talvenor was built with.").arg(file.relativePath));
    }

    // Put the new copy together beside the old one, then swap it in.
    const QString folder = installFolder();
    // Staging sits in the install folder itself, so the later rename stays within one file system.
    // The process id keeps two running copies of the program from sharing a staging folder.
    const QString staging = folder + QStringLiteral("/.%1.new-%2").arg(kBundleName).arg(::getpid());
    if (!QDir().mkpath(folder))
        co_return failed(QStringLiteral("the folder %1 could not be made.").arg(folder));
    // QFile::copy() refuses to overwrite, so leftovers under the same name would make the copying
    // fail.
    QDir(staging).removeRecursively();
    for (const ShippedFile& file : shipped) {
        const QString target = staging + '/' + file.relativePath;
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(*bundled + '/' + file.relativePath, target)) {
            QDir(staging).removeRecursively();
            co_return failed(QStringLiteral("%1 could not be copied.").arg(file.relativePath));
        }
        // The copy itself is checked: the source could have changed in between.
        if (sha256Of(target) != file.sha256.toLower()) {
            QDir(staging).removeRecursively();
            co_return failed(QStringLiteral("%1 changed while it was copied.").arg(file.relativePath));
        }
        const bool program = file.relativePath == u"Contents/talvenor-audio";
        // Set explicitly because the copy takes over the source's permissions. Only the host
        // program gets the execute bit, and only for the owner.
        QFile::setPermissions(target, program ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              : QFile::ReadOwner | QFile::WriteOwner);
    }
    const QString installed = installedPath();
    QDir(installed).removeRecursively();
    // The rename needs a free target name, so an old copy that could not be fully removed ends the
    // installation here.
    if (QFileInfo::exists(installed) || !QDir().rename(staging, installed)) {
        QDir(staging).removeRecursively();
        co_return failed(QStringLiteral("%1 could not be replaced.").arg(installed));
    }

    // The user's unit, naming the installed program.
    const QString units = unitFolder();
    if (!QDir().mkpath(units))
        co_return failed(QStringLiteral("the folder %1 could not be made.").arg(units));
    QSaveFile unit(units + '/' + kUnitName);
    if (!unit.open(QIODevice::WriteOnly))
        co_return failed(QStringLiteral("the service file could not be written."));
    const QString text = QStringLiteral("[Unit]\nDescription=Talvenor Microphone (the virtual microphone's host)\n"
                                        "After=pipewire.service\nRequires=pipewire.service\n\n"
                                        "[Service]\nType=simple\n%1\nRestart=on-failure\nRestartSec=2\n"
                                        "NoNewPrivileges=yes\n\n[Install]\nWantedBy=pipewire.service\n")
                             .arg(execStartLine(installed + "/Contents/talvenor-audio"));
    unit.write(text.toUtf8());
    // An existing unit stays untouched until commit() replaces it. commit() also fails if the
    // write before it did, which is why that result isn't checked separately.
    if (!unit.commit())
        co_return failed(QStringLiteral("the service file could not be written."));

    // The order matters: daemon-reload makes systemd read the new unit, enable then links it for
    // later starts, and restart replaces a host still running from the old copy, which a plain
    // start would leave alone.
    for (const QStringList& step : {QStringList{"daemon-reload"}, QStringList{"enable", kUnitName},
                                    QStringList{"restart", kUnitName}}) {
        if (const auto error = co_await runSystemctl(step))
            co_return failed(*error);
    }
    Log::write("[MeetingMicrophone] Installed Talvenor Microphone in " + installed);

    // With Type=simple, a successful restart doesn't show that the feed exists, so it is polled.
    // The first check comes at once, the fiftieth after 9.8 s, and the wait ends at 10 s.
    for (int check = 1; check <= 50; ++check) {
        if (feedFound())
            co_return std::nullopt;
        co_await Pause{0.2};
    }
    // The files and the enabled unit stay in place, so the host can still come up later.
    co_return InstallError{InstallError::Kind::didNotLoad, {}};
}

} // namespace talvenor
