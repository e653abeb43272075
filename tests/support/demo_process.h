// The demo service run as a user runs it (the program, or scripts/demo-service.sh), for tests:
// start it, wait until it is ready, read the keys it printed into its folder, load its client
// configuration into this process, stop it with a signal, and find the processes it started.
#pragma once

#include "ground/config.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <signal.h>

namespace orvik::demo {

class DemoProcess {
public:
    // command: the program or the script, with its arguments before the folder options.
    explicit DemoProcess(QStringList command) : command_(std::move(command)) {
        dir_.setAutoRemove(qEnvironmentVariableIsEmpty("ORVIK_KEEP_TEST_DIRS"));
    }
    ~DemoProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QString folder() const { return dir_.path() + QStringLiteral("/demo"); }

    // Starts and waits until the folder holds "ready" (false when the service ended first or
    // took longer than timeoutMs).
    bool start(const QStringList& extraArguments = {}, int timeoutMs = 90000) {
        QStringList command = command_;
        const QString program = command.takeFirst();
        if (program.endsWith(QLatin1String(".sh")))
            command << QStringLiteral("--folder");
        command << folder() << extraArguments;
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.start(program, command);
        if (!process_.waitForStarted(10000))
            return false;
        return QTest::qWaitFor(
                   [&] {
                       collect();
                       return QFile::exists(folder() + QStringLiteral("/ready")) ||
                              process_.state() == QProcess::NotRunning;
                   },
                   timeoutMs) &&
               QFile::exists(folder() + QStringLiteral("/ready"));
    }

    // The keys it printed: title -> access string, in its order.
    QList<std::pair<QString, QString>> keys() const {
        QList<std::pair<QString, QString>> keys;
        const QJsonArray array = readJson(QStringLiteral("keys.json")).array();
        for (const QJsonValue& key : array)
            keys << std::pair{key[QStringLiteral("title")].toString(),
                              key[QStringLiteral("access")].toString()};
        return keys;
    }
    QJsonObject config() const { return readJson(QStringLiteral("config.json")).object(); }
    // Loads the client configuration it wrote into this process, as ORVIK_CONFIG would.
    void applyConfig() const {
        QFile file(folder() + QStringLiteral("/config.json"));
        if (!file.open(QIODevice::ReadOnly))
            return;
        const auto members = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        if (!members.is_object())
            return;
        for (const auto& [key, value] : members.items())
            Config::set(key, value);
    }

    qint64 pid() const { return process_.processId(); }
    void signal(int number) { ::kill(pid_t(process_.processId()), number); }
    // Waits for the end; false when it did not end within timeoutMs.
    bool finish(int timeoutMs = 20000) {
        const bool ended = QTest::qWaitFor(
            [&] {
                collect();
                return process_.state() == QProcess::NotRunning;
            },
            timeoutMs);
        collect();
        return ended;
    }
    int exitCode() const {
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    QString output() const { return out_; }

    // Every living process below pid (children, their children, ...), zombies left out.
    static QList<int> descendants(qint64 pid) {
        QMultiHash<int, int> children;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : entries) {
            bool number = false;
            const int child = entry.toInt(&number);
            if (!number)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QString text = QString::fromUtf8(stat.readAll());
            const QStringList fields = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(' ');
            if (fields.value(0) != QLatin1String("Z"))
                children.insert(fields.value(1).toInt(), child);
        }
        QList<int> found;
        QList<int> queue{int(pid)};
        while (!queue.isEmpty()) {
            const QList<int> next = children.values(queue.takeFirst());
            found << next;
            queue << next;
        }
        return found;
    }
    static bool alive(int pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QString text = QString::fromUtf8(stat.readAll());
        return text.mid(text.lastIndexOf(QLatin1Char(')')) + 2, 1) != QLatin1String("Z");
    }
    static QString commandLine(int pid) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return file.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(file.readAll()).replace(QChar(0), QChar(' ')).trimmed()
                   : QString();
    }

private:
    QJsonDocument readJson(const QString& name) const {
        QFile file(folder() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll())
                                              : QJsonDocument();
    }
    void collect() {
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        out_ += QString::fromUtf8(process_.readAllStandardError());
    }

    QStringList command_;
    QTemporaryDir dir_;
    QProcess process_;
    QString out_;
};

} // namespace orvik::demo
