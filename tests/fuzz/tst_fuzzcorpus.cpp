// Replays the fuzz corpora as an ordinary test, so the suite keeps the fuzz targets honest.
#include "FuzzTargets.h"

#include "DataPacket.h"
#include "RemoteSQLHeader.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTest>

using namespace remotesql;

// QtTest runs replay() once for each row that replay_data() adds; randomInputs() reads no corpus
// files.
class tst_FuzzCorpus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void replay_data();
    void replay();
    void randomInputs();
};

void tst_FuzzCorpus::replay_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("file");
    for (const QString &target : {QStringLiteral("datagram"), QStringLiteral("datapacket"), QStringLiteral("text"),
                                  QStringLiteral("workerframe")}) {
        // FUZZ_CORPUS_DIR must be a string literal set by the build, as QStringLiteral pastes its
        // argument.
        const QDir dir(QStringLiteral(FUZZ_CORPUS_DIR) + QLatin1Char('/') + target);
        const QStringList files = dir.entryList(QDir::Files);
        // A missing or empty folder lists no files; failing here keeps it from passing as a replay
        // of nothing.
        QVERIFY2(!files.isEmpty(), qPrintable(dir.path()));
        for (const QString &f : files)
            QTest::addRow("%s/%s", qPrintable(target), qPrintable(f)) << target << dir.filePath(f);
    }
}

void tst_FuzzCorpus::replay()
{
    QFETCH(QString, target);
    QFETCH(QString, file);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
    const size_t size = size_t(bytes.size());
    // Any other target name falls through to fuzzText(), so a folder added to replay_data() needs
    // a branch here too.
    const int result = target == QLatin1String("datagram") ? fuzzDatagrams(data, size)
            : target == QLatin1String("datapacket")        ? fuzzDataPacket(data, size)
            : target == QLatin1String("workerframe")       ? fuzzWorkerFrames(data, size)
                                                           : fuzzText(data, size);
    QCOMPARE(result, 0);
}

// The order of the draws is part of the fixed sequence: one more random call shifts the inputs
// after it.
void tst_FuzzCorpus::randomInputs()
{
    // A fixed-seed sweep of mutated inputs: the same every run.
    QRandomGenerator random(2267);
    DataTable table;
    table.columns = {{QStringLiteral("n"), DataType::Integer}, {QStringLiteral("t"), DataType::Text},
                     {QStringLiteral("d"), DataType::DateTime}};
    // Row i holds a text of i characters, from empty in row 0 to 19 in the last, and a null
    // date-time.
    for (int i = 0; i < 20; ++i)
        table.rows.append(QVariantList{qint64(i), QStringLiteral("x").repeated(i), QVariant()});
    for (const Compression c : {Compression::None, Compression::Auto}) {
        const QByteArray good = encodePacket(table, c);
        for (int i = 0; i < 3000; ++i) {
            QByteArray bad = good;
            // bounded(4) gives 0 to 3, so one to four bytes are overwritten; a position can be
            // drawn twice, or get the value it had.
            const int flips = 1 + int(random.bounded(4));
            for (int k = 0; k < flips; ++k)
                bad[int(random.bounded(int(bad.size())))] = char(random.bounded(256));
            fuzzDataPacket(reinterpret_cast<const uint8_t *>(bad.constData()), size_t(bad.size()));
        }
    }
    for (int i = 0; i < 500; ++i) {
        // Sizes run from 0 to 3999, so empty input can occur. The loop below writes every byte
        // before any is read.
        QByteArray input(int(random.bounded(4000)), Qt::Uninitialized);
        for (char &ch : input)
            ch = char(random.bounded(256));
        fuzzDatagrams(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
        fuzzWorkerFrames(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    }
}

QTEST_APPLESS_MAIN(tst_FuzzCorpus)
#include "tst_fuzzcorpus.moc"
