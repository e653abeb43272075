// A running tests/helpers/native_probe: one command a line in, one answer a line out.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvik::test {

class ProbeSession {
public:
    // Starts the probe behind the given command prefix (e.g. {"ip", "netns", "exec", ns} or
    // {"dbus-run-session", "--"}) in the working directory, with extra arguments after it.
    ProbeSession(const QStringList& prefix, const QString& workDir,
                 const QStringList& arguments = {});
    ~ProbeSession();

    static QString probePath();

    bool started() const { return started_; }
    // Sends one command and waits for its answer line; "(no answer)" after the time limit.
    QString ask(const QString& command, int timeoutMs = 20000);
    // Waits for the next line the probe writes on its own.
    QString nextLine(int timeoutMs = 10000);
    // Ends the probe; it ends when its input closes, else it is killed.
    void finish();
    QString errors();

private:
    QProcess process_;
    bool started_ = false;
};

} // namespace orvik::test
