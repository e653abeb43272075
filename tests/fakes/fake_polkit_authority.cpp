// Stand-in for polkit's authority (org.freedesktop.PolicyKit1 on a private bus that plays the
// system bus), for the helper's test where no polkitd can run: it answers every
// CheckAuthorization with the answer it was started with and writes down what it was asked.
//
//   fake_polkit_authority BUS_ADDRESS ANSWERS RECORD_FILE
//
// ANSWERS is one answer for every action, or a comma-separated list of ACTION=ANSWER (with
// *=ANSWER for the others). An answer is yes, no, challenge (yes only with a password), never
// (the question stays unanswered: a polkit that hangs) or late (yes, three seconds later).
//
// Each question appends one line to RECORD_FILE: "<subject kind> pid=<pid>
// start-time=<ticks> uid=<uid> action=<action id>". It prints "ready" once it owns the name.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>

namespace {

class Authority : public QDBusVirtualObject {
public:
    Authority(const QString& answers, QString record) : record_(std::move(record)) {
        for (const QString& entry : answers.split(QLatin1Char(','))) {
            const qsizetype equals = entry.indexOf(QLatin1Char('='));
            if (equals < 0)
                answers_.insert(QStringLiteral("*"), entry);
            else
                answers_.insert(entry.left(equals), entry.mid(equals + 1));
        }
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.PolicyKit1.Authority") ||
            message.member() != QLatin1String("CheckAuthorization"))
            return false;
        const QList<QVariant> arguments = message.arguments();
        QString kind;
        QVariantMap details;
        if (!arguments.isEmpty()) {
            const QDBusArgument subject = arguments.at(0).value<QDBusArgument>();
            subject.beginStructure();
            subject >> kind;
            subject >> details;
            subject.endStructure();
        }
        const QString action = arguments.value(1).toString();
        // Written down (and closed) before the answer goes out: the test reads the record as
        // soon as the helper has answered its client.
        QFile record(record_);
        if (record.open(QIODevice::Append)) {
            record.write(QStringLiteral("%1 pid=%2 start-time=%3 uid=%4 action=%5\n")
                             .arg(kind, details.value(QStringLiteral("pid")).toString(),
                                  details.value(QStringLiteral("start-time")).toString(),
                                  details.value(QStringLiteral("uid")).toString(), action)
                             .toUtf8());
            record.close();
        }
        const QString answer = answers_.value(action, answers_.value(QStringLiteral("*")));
        if (answer == QLatin1String("never")) {
            message.setDelayedReply(true);
            return true;
        }
        QDBusArgument result;
        result.beginStructure();
        result << (answer == QLatin1String("yes") || answer == QLatin1String("late"))
               << (answer == QLatin1String("challenge"));
        result << QMap<QString, QString>();
        result.endStructure();
        QDBusMessage reply = message.createReply();
        reply << QVariant::fromValue(result);
        if (answer == QLatin1String("late")) {
            message.setDelayedReply(true);
            QTimer::singleShot(3000, [reply, connection] { connection.send(reply); });
        } else {
            connection.send(reply);
        }
        return true;
    }

private:
    QMap<QString, QString> answers_;
    QString record_;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: fake_polkit_authority BUS_ADDRESS ANSWERS RECORD_FILE\n", stderr);
        return 2;
    }
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("system"));
    Authority authority(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                   &authority) ||
        !bus.registerService(QStringLiteral("org.freedesktop.PolicyKit1"))) {
        std::fprintf(stderr, "fake_polkit_authority: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
