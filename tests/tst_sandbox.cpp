// The worker's sandbox, entered by a real process (tests/helpers/sandbox_probe) that then tries
// what a statement that took over its worker would.
#include "ServeProcess.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace remotesql;

class tst_Sandbox : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void probe_data();
    void probe();
};

void tst_Sandbox::probe_data()
{
    QTest::addColumn<bool>("network");
    QTest::newRow("sqlite worker: no network") << false;
    QTest::newRow("server worker: network") << true;
}

void tst_Sandbox::probe()
{
    QFETCH(bool, network);
    QTemporaryDir allowed, other;
    const QString readable = allowed.filePath(QStringLiteral("db.sqlite"));
    const QString forbidden = other.filePath(QStringLiteral("secret"));
    for (const QString &path : {readable, forbidden}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    QProcess probe;
    QStringList args;
    if (network)
        args << QStringLiteral("--network");
    args << QStringLiteral("--allow-dir") << allowed.path() << readable << forbidden;
    probe.start(test::programPath(QStringLiteral("tests/sandbox_probe")), args);
    QVERIFY(probe.waitForFinished(10000));
    const QString out = QString::fromLocal8Bit(probe.readAllStandardOutput());
    QVERIFY2(probe.exitCode() == 0, qPrintable(out + QString::fromLocal8Bit(probe.readAllStandardError())));
    qInfo("%s", qPrintable(out.trimmed().replace(QLatin1Char('\n'), QStringLiteral("; "))));

    QVERIFY2(out.contains(QStringLiteral("open allowed file ok")), qPrintable(out));
    if (out.contains(QStringLiteral("landlock on")))
        QVERIFY2(out.contains(QStringLiteral("open other file refused")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("fork refused")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("execve refused")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("kill refused")), qPrintable(out));
    QVERIFY2(out.contains(network ? QStringLiteral("socket ok") : QStringLiteral("socket refused")), qPrintable(out));
}

QTEST_GUILESS_MAIN(tst_Sandbox)
#include "tst_sandbox.moc"
