/*
 * Checks that named POSIX shared memory is created, shared, reopened and refused as SharedSection
 * promises. Each test works under a fresh name from init(), and cleanup() unlinks it afterwards
 * whether the test passed or not. Some tests also open the same name with shm_open, which takes a
 * leading slash, to read the mode bits or to prepare a section that has to be refused.
 */
#include "SharedSection.h"

#include <QTest>
#include <QUuid>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace remotesql;

class tst_SharedSection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void writeThenRead();
    void existingSectionIsReused();
    void missingSectionFails();
    void foreignSectionIsRefused_data();
    void foreignSectionIsRefused();

private:
    QString m_name;
};

void tst_SharedSection::init()
{
    // A random name keeps parallel runs, and leftovers of a run that crashed, from meeting each
    // other.
    m_name = QStringLiteral("Maptest") + QUuid::createUuid().toString(QUuid::Id128);
}

void tst_SharedSection::cleanup()
{
    SharedSection::unlink(m_name);
}

void tst_SharedSection::writeThenRead()
{
    auto section = SharedSection::createOrOpen(m_name, 204800);
    QVERIFY2(section.ok(), qPrintable(section.errorString()));
    QCOMPARE(section->size(), 204800);
    SharedSection writable = std::move(section).value();
    std::memcpy(writable.data(), "result", 6);
    // The last of the 204800 bytes, to show that the mapping covers the full size.
    writable.data()[204799] = 'z';

    struct stat st = {};
    const int fd = ::shm_open(('/' + m_name.toUtf8()).constData(), O_RDONLY, 0);
    QVERIFY(fd >= 0);
    QCOMPARE(::fstat(fd, &st), 0);
    ::close(fd);
    QCOMPARE(int(st.st_mode & 0777), 0600);

    auto reader = SharedSection::openReadOnly(m_name, 204800);
    QVERIFY(reader.ok());
    QCOMPARE(QByteArray(reader->constData(), 6), QByteArray("result"));
    QCOMPARE(reader->constData()[204799], 'z');
    QVERIFY(!SharedSection(std::move(reader).value()).data()); // read-only stays read-only
}

void tst_SharedSection::existingSectionIsReused()
{
    auto first = SharedSection::createOrOpen(m_name, 4096);
    QVERIFY(first.ok());
    SharedSection a = std::move(first).value();
    std::memcpy(a.data(), "one", 3);
    // Opened while the first mapping is still alive. Finding "one" shows that the second call
    // neither cleared nor replaced the section.
    auto second = SharedSection::createOrOpen(m_name, 4096);
    QVERIFY(second.ok());
    QCOMPARE(QByteArray(second->constData(), 3), QByteArray("one"));
}

void tst_SharedSection::missingSectionFails()
{
    QVERIFY(!SharedSection::openReadOnly(m_name, 10).ok());
    auto small = SharedSection::createOrOpen(m_name, 100);
    QVERIFY(small.ok());
    QVERIFY(!SharedSection::openReadOnly(m_name, 101).ok()); // shorter than announced
}

void tst_SharedSection::foreignSectionIsRefused_data()
{
    QTest::addColumn<bool>("otherOwner");
    QTest::newRow("open to others") << false;
    QTest::newRow("another user's") << true;
}

void tst_SharedSection::foreignSectionIsRefused()
{
    QFETCH(bool, otherOwner);
    const int fd = ::shm_open(('/' + m_name.toUtf8()).constData(), O_RDWR | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    // Given the full size that createOrOpen() asks for below, so that size cannot be the reason
    // for the refusal.
    QCOMPARE(::ftruncate(fd, 204800), 0);
    if (otherOwner) {
        const passwd *nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody) {
            ::close(fd);
            QSKIP("needs root and a user 'nobody' to give a section away");
        }
        QCOMPARE(::fchown(fd, nobody->pw_uid, nobody->pw_gid), 0);
    } else {
        // The owner stays the same; only the read bits for group and others differ from 0600, and
        // that alone must be enough.
        QCOMPARE(::fchmod(fd, 0644), 0);
    }
    ::close(fd);
    const auto w = SharedSection::createOrOpen(m_name, 204800);
    QVERIFY(!w.ok());
    QVERIFY2(w.errorString().contains(QStringLiteral("another user")), qPrintable(w.errorString()));
    QVERIFY(!SharedSection::openReadOnly(m_name, 10).ok());
}

QTEST_APPLESS_MAIN(tst_SharedSection)
#include "tst_sharedsection.moc"
