// The shell's transaction of several statements: what begin, commit, rollback and the rest do to
// it, and its bound.
#include "Batch.h"
#include "CollectedTransaction.h"

#include <QTest>

using namespace remotesql;
using namespace remotesql::cli;

namespace {
ScriptStatement typed(const char *text)
{
    return ScriptStatement{QString::fromUtf8(text), 3, true};
}
} // namespace

class tst_CollectedTransaction : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void beginCollectsCommitSends();
    void outsideATransactionNothingIsTaken();
    void rollbackDropsAndOptionsAreRefused();
    void boundedByTheBatchLimit();
};

// The second argument of take() tells a typed statement (true) from one read out of a file
// (false), which decides the line each keeps.
void tst_CollectedTransaction::beginCollectsCommitSends()
{
    CollectedTransaction t;
    QVERIFY(t.take(typed("begin"), true).taken);
    QVERIFY(t.open());
    QVERIFY(t.take(typed("insert into t values (1)"), true).taken);
    QVERIFY(t.take(typed("BEGIN"), true).taken); // a second begin changes nothing
    const ScriptStatement fromFile{QStringLiteral("insert into t values (2)"), 7, true};
    QVERIFY(t.take(fromFile, false).taken);
    // For a commit with statements, `taken` is false and the step carries the list: sending it is
    // left to the caller.
    const CollectedTransaction::Step commit = t.take(typed("commit"), true);
    QVERIFY(!commit.taken);
    // Two inserts; neither begin is part of what is sent.
    QCOMPARE(commit.commit.size(), 2);
    QCOMPARE(commit.commit.at(0).line, 0); // typed: its place in the batch names it
    QCOMPARE(commit.commit.at(1).line, 7); // from a file: its line
    QVERIFY(!t.open());
    // An empty transaction sends nothing.
    QVERIFY(t.take(typed("begin work"), true).taken);
    // Here the commit counts as taken, so the caller has nothing left to send.
    const CollectedTransaction::Step empty = t.take(typed("end"), true);
    QVERIFY(empty.taken);
    QVERIFY(empty.commit.isEmpty());
}

// With no transaction open, a step that is neither taken nor filled leaves the statement to the
// caller.
void tst_CollectedTransaction::outsideATransactionNothingIsTaken()
{
    CollectedTransaction t;
    for (const char *s : {"select 1", "commit", "rollback", "savepoint a"}) {
        const CollectedTransaction::Step step = t.take(typed(s), true);
        QVERIFY2(!step.taken && step.commit.isEmpty(), s);
    }
    QVERIFY(!t.open());
}

void tst_CollectedTransaction::rollbackDropsAndOptionsAreRefused()
{
    CollectedTransaction t;
    // Taken and refused at once: the statement goes no further, yet no transaction opens.
    const CollectedTransaction::Step readOnly = t.take(typed("begin read only"), true);
    QVERIFY(readOnly.taken);
    QVERIFY(!readOnly.refusal.isEmpty());
    QVERIFY(!t.open());
    t.take(typed("begin"), true);
    t.take(typed("insert into t values (1)"), true);
    const CollectedTransaction::Step chain = t.take(typed("commit and chain"), true);
    QVERIFY(chain.taken && chain.commit.isEmpty() && !chain.refusal.isEmpty());
    // A refused commit loses nothing: the collected insert is still there to be committed or
    // rolled back.
    QCOMPARE(t.size(), 1);
    const CollectedTransaction::Step rollback = t.take(typed("rollback"), true);
    QVERIFY(rollback.taken && rollback.commit.isEmpty());
    QVERIFY(!t.open());
}

void tst_CollectedTransaction::boundedByTheBatchLimit()
{
    CollectedTransaction t;
    t.take(typed("begin"), true);
    for (int i = 0; i < batch::MaxStatements; ++i)
        QVERIFY(t.take(typed("insert into t values (1)"), true).refusal.isEmpty());
    // The statement past the limit is dropped with a refusal, but the transaction stays open and
    // its first MaxStatements can still be committed.
    const CollectedTransaction::Step over = t.take(typed("insert into t values (2)"), true);
    QVERIFY(over.taken);
    QVERIFY(!over.refusal.isEmpty());
    QCOMPARE(t.size(), batch::MaxStatements);
    QCOMPARE(t.take(typed("commit"), true).commit.size(), batch::MaxStatements);
}

QTEST_GUILESS_MAIN(tst_CollectedTransaction)
#include "tst_collectedtransaction.moc"
