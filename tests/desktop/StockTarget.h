#pragma once

// Stock programs holding text for the synthesised-key tests and benchmarks (test code).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

namespace talvenor::test {

// A stock program holding text: a Tk text widget, or an xterm whose shell writes every
// byte it receives to a file. Either tells exactly what arrived.
class StockTarget {
public:
    enum class Kind { tk, xterm };

    explicit StockTarget(Kind kind) : kind_(kind) {}
    ~StockTarget()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }

    QString title() const
    {
        return kind_ == Kind::tk ? QStringLiteral("Talvenor Tk target") : QStringLiteral("Talvenor xterm target");
    }

    bool start()
    {
        if (kind_ == Kind::tk) {
            QFile script(dir_.filePath("target.tcl"));
            if (!script.open(QIODevice::WriteOnly))
                return false;
            // The text goes out hex-encoded, so line breaks and any script survive.
            script.write(R"(
fconfigure stdout -translation lf
wm title . {Talvenor Tk target}
text .t -width 60 -height 8
pack .t
focus -force .t
proc report {} {
    puts "TEXT [binary encode hex [encoding convertto utf-8 [.t get 1.0 end-1c]]]"
    flush stdout
    .t edit modified 0
}
# One report once the text has held still a moment: a report per key fills the pipe of a
# reader that is busy typing, and the window then stalls in puts.
bind .t <<Modified>> {after 30 report}
fileevent stdin readable {
    if {[gets stdin line] < 0} { exit }
    if {[lindex $line 0] eq "clear"} {
        .t delete 1.0 end
        report
        puts "CLEARED [lindex $line 1]"
        flush stdout
    }
}
puts READY
flush stdout
)");
            script.close();
            QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
                while (process_.canReadLine()) {
                    const QByteArray line = process_.readLine().trimmed();
                    if (line == "READY")
                        ready_ = true;
                    else if (line.startsWith("CLEARED "))
                        cleared_ = line.mid(8).toInt();
                    else if (line.startsWith("TEXT"))
                        tkText_ = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
                }
            });
            process_.start(QStringLiteral("wish"), {script.fileName(), "-name", QStringLiteral("talvenor-tk")});
        } else {
            // A stock xterm in UTF-8; the shell behind it takes bytes raw and unechoed.
            const QString sink = dir_.filePath("received");
            QFile(sink).open(QIODevice::WriteOnly);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
            process_.setProcessEnvironment(env);
            process_.start(QStringLiteral("xterm"),
                           {"-u8", "-title", title(), "-e", "sh", "-c",
                            QStringLiteral("stty raw -echo; echo ready > '%1.ready'; exec cat >> '%1'").arg(sink)});
        }
        if (!process_.waitForStarted(10000))
            return false;
        return StockTarget::waitFor(
            [&] {
                return kind_ == Kind::tk ? ready_ : QFile::exists(dir_.filePath("received.ready"));
            },
            20000);
    }

    QString text() const
    {
        if (kind_ == Kind::tk)
            return tkText_;
        QFile file(dir_.filePath("received"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    bool clear()
    {
        if (kind_ == Kind::xterm) {
            QFile::resize(dir_.filePath("received"), 0);
            return text().isEmpty();
        }
        // Cleared only once Tk says so: a clear still on its way would wipe what is typed next.
        const int token = ++clears_;
        process_.write(QByteArray("clear ") + QByteArray::number(token) + "\n");
        return StockTarget::waitFor([&] { return cleared_ == token && text().isEmpty(); }, 10000);
    }

    // Waits until the text stops changing or equals `expected`; the text then.
    QString settle(const QString& expected, int milliseconds = 20000) const
    {
        (void)StockTarget::waitFor([&] { return text() == expected; }, milliseconds);
        return text();
    }

    // Runs the event loop until `done` holds or the time is up.
    template <typename F>
    static bool waitFor(F done, int milliseconds)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > milliseconds)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(500);
        }
        return true;
    }

    template <typename Frontmost>
    bool focus(Frontmost frontmost)
    {
        // No window manager runs: focus the window by hand.
        return StockTarget::waitFor(
            [&] {
                QProcess::execute(QStringLiteral("xdotool"), {"search", "--name", title(), "windowfocus"});
                const auto window = frontmost();
                return window && window->wmInstance == (kind_ == Kind::tk ? QStringLiteral("talvenor-tk") : QStringLiteral("xterm"));
            },
            20000);
    }

private:
    Kind kind_;
    QTemporaryDir dir_;
    QProcess process_;
    bool ready_ = false;
    int clears_ = 0;
    int cleared_ = 0;
    QString tkText_;
};

} // namespace talvenor::test
