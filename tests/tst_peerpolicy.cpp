/*
 * Checks which source addresses a peer policy admits, without opening a socket. parse() runs once
 * for each row of parse_data(): valid says whether the text must parse, and allowed says what the
 * parsed policy must answer for source. localDefault() takes the other way in, building a policy
 * from an interface address and prefix length instead of text.
 */
#include "PeerPolicy.h"

#include <QTest>

using namespace remotesql;

class tst_PeerPolicy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void localDefault();
};

void tst_PeerPolicy::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("any") << "any" << true << "198.51.100.7" << true;
    QTest::newRow("ANY, any case") << " Any " << true << "192.0.2.1" << true;
    QTest::newRow("inside a CIDR") << "192.168.1.0/24" << true << "192.168.1.77" << true;
    QTest::newRow("outside a CIDR") << "192.168.1.0/24" << true << "192.168.2.1" << false;
    QTest::newRow("loopback only when listed") << "192.168.1.0/24" << true << "127.0.0.1"
                                               << false;
    QTest::newRow("second of a list") << "10.0.0.0/8, 127.0.0.0/8" << true << "127.3.4.5"
                                      << true;
    QTest::newRow("bare address") << "10.1.2.3" << true << "10.1.2.3" << true;
    QTest::newRow("bare address, neighbour") << "10.1.2.3" << true << "10.1.2.4" << false;
    // Rows with valid false leave source and allowed unused, because parse() returns before it
    // reads the policy.
    QTest::newRow("garbage") << "10.1.2.300/8" << false << "" << false;
    QTest::newRow("empty") << "" << false << "" << false;
    QTest::newRow("only commas") << ",," << false << "" << false;
}

void tst_PeerPolicy::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, source);
    QFETCH(bool, allowed);

    QString error;
    const auto policy = PeerPolicy::parse(text, &error);
    QCOMPARE(bool(policy), valid);
    // A refused text must also explain itself through error. The return keeps the empty result
    // from being dereferenced below.
    if (!valid) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(policy->allows(QHostAddress(source)), allowed);
}

void tst_PeerPolicy::localDefault()
{
    const PeerPolicy p = PeerPolicy::localDefault({{QHostAddress(QStringLiteral("192.168.5.10")), 24}});
    QVERIFY(p.allows(QHostAddress(QStringLiteral("127.0.0.1"))));
    QVERIFY(p.allows(QHostAddress(QStringLiteral("127.200.1.2"))));
    QVERIFY(p.allows(QHostAddress(QStringLiteral("192.168.5.200"))));
    QVERIFY(!p.allows(QHostAddress(QStringLiteral("192.168.6.1"))));
    QVERIFY(!p.allows(QHostAddress(QStringLiteral("8.8.8.8"))));
}

QTEST_APPLESS_MAIN(tst_PeerPolicy)
#include "tst_peerpolicy.moc"
