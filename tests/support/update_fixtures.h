// Installers for the self-update tests: a test publisher made with openssl, a shell-script
// installer that records its arguments in the working directory, and its signature made by
// scripts/sign-installer.sh.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <optional>

namespace orvik::test {

struct Publisher {
    QString certificate;
    QString key;
};

inline bool makePublisher(const QString& folder, const QString& name, Publisher& out) {
    out.certificate = folder + "/" + name + ".pem";
    out.key = folder + "/" + name + ".key";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30", "-subj",
                              "/CN=" + name, "-keyout", out.key, "-out", out.certificate});
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

// Records its arguments in "installer_ran.txt", then ends with exitCode.
inline QByteArray installerScript(int exitCode = 0) {
    return "#!/bin/sh\necho \"$@\" > installer_ran.txt\nexit " + QByteArray::number(exitCode) +
           "\n";
}

inline QByteArray signInstaller(const QByteArray& payload, const Publisher& publisher) {
    QTemporaryDir dir;
    QFile in(dir.filePath("in"));
    if (!in.open(QIODevice::WriteOnly))
        return {};
    in.write(payload);
    in.close();
    QProcess script;
    script.start(QStringLiteral(ORVIK_SOURCE_DIR "/scripts/sign-installer.sh"),
                 {in.fileName(), publisher.certificate, publisher.key, dir.filePath("out")});
    if (!script.waitForFinished(30000) || script.exitCode() != 0)
        return {};
    QFile out(dir.filePath("out"));
    if (!out.open(QIODevice::ReadOnly))
        return {};
    return out.readAll();
}

// The arguments the installer was run with; none when it did not run.
inline std::optional<QByteArray> installerRunArguments() {
    QFile file("installer_ran.txt");
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll().trimmed();
}

} // namespace orvik::test
