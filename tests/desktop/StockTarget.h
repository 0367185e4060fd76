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
            // The text goes to a file, replaced whole, so the window never waits on a reader
            // that is busy typing (a pipe fills up and stalls the window in puts).
            script.write(R"(
fconfigure stdout -translation lf
set textFile [lindex $argv 0]
wm title . {Talvenor Tk target}
text .t -width 60 -height 8
pack .t
focus -force .t
proc report {} {
    set f [open $::textFile.new w]
    fconfigure $f -translation binary
    puts -nonewline $f [encoding convertto utf-8 [.t get 1.0 end-1c]]
    close $f
    file rename -force $::textFile.new $::textFile
    .t edit modified 0
}
# One report once the text has held still a moment.
bind .t <<Modified>> {after 30 report}
# A window that waits for a helper program after a key and reads nothing meanwhile.
set busyAfterKey 0
bind .t <KeyPress> {+
    if {$busyAfterKey > 0} {
        set seconds [expr {$busyAfterKey / 1000.0}]
        set busyAfterKey 0
        exec sleep $seconds
    }
}
fileevent stdin readable {
    if {[gets stdin line] < 0} { exit }
    switch [lindex $line 0] {
        clear {
            .t delete 1.0 end
            report
        }
        busy {
            set busyAfterKey [lindex $line 2]
        }
    }
    puts "DONE [lindex $line 1]"
    flush stdout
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
                    else if (line.startsWith("DONE "))
                        done_ = line.mid(5).toInt();
                }
            });
            process_.start(QStringLiteral("wish"),
                           {script.fileName(), "-name", QStringLiteral("talvenor-tk"), "--", dir_.filePath("received")});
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
        return tell("clear") && StockTarget::waitFor([&] { return text().isEmpty(); }, 10000);
    }

    // The Tk window is busy for this long after the next key it gets, reading nothing.
    bool busyAfterNextKey(int milliseconds)
    {
        return kind_ == Kind::tk && tell(QByteArray("busy %1").replace("%1", QByteArray::number(milliseconds)));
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
    // A command for the Tk window ("clear", "busy MS"), done once the window says so.
    bool tell(QByteArray command)
    {
        const int token = ++commands_;
        const int space = command.indexOf(' ');
        command.insert(space < 0 ? command.size() : space, " " + QByteArray::number(token));
        process_.write(command + "\n");
        return StockTarget::waitFor([&] { return done_ == token; }, 10000);
    }

    Kind kind_;
    QTemporaryDir dir_;
    QProcess process_;
    bool ready_ = false;
    int commands_ = 0;
    int done_ = 0;
};

} // namespace talvenor::test
