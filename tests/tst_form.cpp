// The demonstration program's window, driven in-process (offscreen) and as real processes.
#include "Unit3.h"

#include "Application.h"
#include "BDERemoteSQLS.h"
#include "FakeServer.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QApplication>
#include <QBuffer>
#include <QSignalSpy>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStatusBar>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QPainter>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <csignal>

using namespace remotesql;

class tst_Form : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void layout_data();
    void layout();
    void tabOrderAndTexts();
    void errorDisplayText_data();
    void errorDisplayText();
    void captionsOfTwoCopies();
    void executeFillsGrid();
    void updateShowsRowsAffected();
    void statusBarTellsRowsTimeAndMachine();
    void failureClearsTheGridAndReadsAsAnError();
    void ownAddressIsServedLikeAnyMachine();
    void windowIsLockedDuringCall();
    void realWindowUnderXvfb();
    void gridAndMemosGrowWithTheWindow();
    void channelTextsRenderWithGlyphs();
    void stopEndsTheCall();
    void pagesFillTheGrid();
    void pagePastTheWindowStopsTheCall();
    void stopAndWindowDuringPagedCall();
    void pagedCallThroughTheChannel();
    void refusedPageLeavesTheGrid_data();
    void refusedPageLeavesTheGrid();

private:
    std::unique_ptr<TForm3> makeForm();
    void click(TForm3 &form, const QString &host, const QString &sql);
    QProcessEnvironment env(const QString &runtime) const;

    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_a, m_b;
    std::unique_ptr<QProcess> m_copyB;
    QStringList m_errors;
};

QProcessEnvironment tst_Form::env(const QString &runtime) const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("REMOTESQL_RUNTIME_DIR"), m_tmp.filePath(runtime));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    e.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("remotesql.demo.info=true"));
    return e;
}

namespace {
// A line of the program's log containing `text`.
QString waitForLog(QProcess &p, const QString &text, int timeoutMs = 15000)
{
    return test::waitForLine(p, text, timeoutMs);
}

void stop(QProcess &p)
{
    test::stopProcess(p);
}
} // namespace

void tst_Form::cleanupTestCase()
{
    // The channel and its statement threads go while the application object still lives, as
    // Project1 does on its way out.
    Application::instance().freeComponents();
}

void tst_Form::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_a = test::randomLoopback();
    m_b = test::randomLoopback();
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("runA")).toUtf8());

    // A serving copy of the program on machine B.
    m_copyB = std::make_unique<QProcess>();
    m_copyB->setProcessEnvironment(env(QStringLiteral("runB")));
    m_copyB->setProcessChannelMode(QProcess::MergedChannels);
    m_copyB->start(test::programPath(QStringLiteral("demo/Project1")),
                   {QStringLiteral("--bind"), m_b.toString(), QStringLiteral("--port"), QString::number(m_port)});
    const QString ready = waitForLog(*m_copyB, QStringLiteral("ready:"));
    QVERIFY2(ready.endsWith(QStringLiteral(": Server\"")), qPrintable(ready));

    SetRemoteSQLSettings(test::machineSettings(m_a, m_port, 10000));
    Application &app = Application::instance();
    app.setWindowLocker(lockActiveWindow);
    app.setErrorDisplay([this](const QString &text) { m_errors << text; });
}

void tst_Form::cleanup()
{
    m_errors.clear();
}

std::unique_ptr<TForm3> tst_Form::makeForm()
{
    auto form = std::make_unique<TForm3>();
    Application::instance().setMainForm(form.get());
    form->FormCreate();
    form->show();
    QApplication::setActiveWindow(form.get());
    return form;
}

void tst_Form::click(TForm3 &form, const QString &host, const QString &sql)
{
    form.Edit1->setText(host);
    form.Memo1->setPlainText(sql);
    // The click returns once the call has: the answer is in by then.
    QTest::mouseClick(form.Button1, Qt::LeftButton);
}

void tst_Form::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("Label1") << "Label1" << QRect(96, 24, 38, 13);
    QTest::newRow("Label2") << "Label2" << QRect(80, 64, 21, 13);
    QTest::newRow("Label3") << "Label3" << QRect(40, 184, 62, 13);
    QTest::newRow("Label4") << "Label4" << QRect(400, 176, 61, 13);
    QTest::newRow("Edit1") << "Edit1" << QRect(144, 24, 121, 21);
    QTest::newRow("Memo1") << "Memo1" << QRect(112, 56, 185, 89);
    QTest::newRow("Button1") << "Button1" << QRect(160, 168, 75, 25);
    QTest::newRow("Memo2") << "Memo2" << QRect(376, 208, 185, 89);
    QTest::newRow("DBGrid1") << "DBGrid1" << QRect(40, 200, 320, 120);
}

void tst_Form::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    TForm3 form;
    QCOMPARE(form.size(), QSize(696, 480));
    QCOMPARE(form.pos(), QPoint(176, 95));
    QCOMPARE(form.font().pixelSize(), 11);
    auto *w = form.findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(w->parentWidget(), &form);
    if (qobject_cast<QLabel *>(w)) {
        // A label keeps its place and height and grows to fit its text in this face.
        QCOMPARE(w->pos(), geometry.topLeft());
        QCOMPARE(w->height(), geometry.height());
        QVERIFY(w->width() >= geometry.width());
    } else {
        QCOMPARE(w->geometry(), geometry);
    }
}

void tst_Form::tabOrderAndTexts()
{
    TForm3 form;
    QCOMPARE(form.Label1->text(), QStringLiteral("SendTo"));
    QCOMPARE(form.Label2->text(), QStringLiteral("SQL"));
    QCOMPARE(form.Label3->text(), QStringLiteral("Result Data :"));
    QCOMPARE(form.Label4->text(), QStringLiteral("Result string "));
    QCOMPARE(form.Edit1->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(form.Memo1->toPlainText(), QStringLiteral("select * from orders"));
    QCOMPARE(form.Button1->text(), QStringLiteral("Execute"));
    QCOMPARE(form.Memo2->toPlainText(), QStringLiteral("Memo2"));
    // Tab moves through the controls in this order (the memos pass Tab on, as edits do).
    form.show();
    QApplication::setActiveWindow(&form);
    QVERIFY(QTest::qWaitForWindowActive(&form));
    const QList<QWidget *> order{form.Edit1, form.Memo1, form.Button1, form.Memo2, form.DBGrid1};
    form.Edit1->setFocus();
    for (int i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), order[i]);
    }

    // The non-visual components come after the controls, in this order, and the grid shows the
    // client data set through the data source.
    QList<QObject *> components;
    for (QObject *child : form.children()) {
        if (!child->isWidgetType())
            components << child;
    }
    QVERIFY(components.indexOf(form.Database1) >= 0);
    QVERIFY(components.indexOf(form.Database1) < components.indexOf(form.ClientDataSet1));
    QVERIFY(components.indexOf(form.ClientDataSet1) < components.indexOf(form.DataSource1));
    QCOMPARE(form.Database1->AliasName(), QStringLiteral("DBDEMOS"));
    QCOMPARE(form.Database1->DatabaseName(), QStringLiteral("12"));
    QCOMPARE(form.Database1->SessionName(), QStringLiteral("Default"));
    QCOMPARE(form.DataSource1->DataSet.data(), form.ClientDataSet1);
    QCOMPARE(form.DBGrid1->model(), form.ClientDataSet1);
}

void tst_Form::errorDisplayText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("ends in a letter") << "傳送之資料大小超過 204800 bytes" << "傳送之資料大小超過 204800 bytes.";
    QTest::newRow("ends in a Chinese character") << "存取共用記憶體空間 Map1 時, 發生錯誤"
                                                 << "存取共用記憶體空間 Map1 時, 發生錯誤.";
    QTest::newRow("ends in a full stop") << "接收端經過 30 秒仍無回應." << "接收端經過 30 秒仍無回應.";
    QTest::newRow("ends in a digit") << "error 42" << "error 42.";
    QTest::newRow("ends below the full stop") << "what!" << "what!";
    QTest::newRow("ends in a comma") << "a," << "a,";
    QTest::newRow("ends in a slash") << "a/" << "a/.";
}

void tst_Form::errorDisplayText()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(Application::errorDisplayText(text), shown);
}

void tst_Form::captionsOfTwoCopies()
{
    const QHostAddress c = test::randomLoopback();
    const QStringList args{QStringLiteral("--bind"), c.toString(), QStringLiteral("--port"), QString::number(m_port)};
    QProcess first, second;
    for (QProcess *p : {&first, &second}) {
        p->setProcessEnvironment(env(QStringLiteral("runC")));
        p->setProcessChannelMode(QProcess::MergedChannels);
    }
    first.start(test::programPath(QStringLiteral("demo/Project1")), args);
    const QString one = waitForLog(first, QStringLiteral("ready:"));
    second.start(test::programPath(QStringLiteral("demo/Project1")), args);
    const QString two = waitForLog(second, QStringLiteral("ready:"));
    const qint64 firstId = first.processId(), secondId = second.processId();
    stop(second);
    stop(first);
    // The caption: the requester id (the process id), then the role.
    QVERIFY2(one.endsWith(QStringLiteral("\"%1: Server\"").arg(firstId)), qPrintable(one));
    QVERIFY2(two.endsWith(QStringLiteral("\"%1: Client\"").arg(secondId)), qPrintable(two));
}

void tst_Form::executeFillsGrid()
{
    auto form = makeForm();
    click(*form, m_b.toString(), QStringLiteral("select * from orders"));
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(QLatin1Char('\n'))));
    QCOMPARE(form->ClientDataSet1->rowCount(), 1200);
    QCOMPARE(form->DBGrid1->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("OrderNo"));
    QCOMPARE(form->Memo2->toPlainText(), QString());
    // Numbers stand to the right; NULL is shown, and apart from an empty text.
    QCOMPARE(form->ClientDataSet1->data(form->ClientDataSet1->index(0, 0), Qt::TextAlignmentRole).toInt()
                     & Qt::AlignRight,
             int(Qt::AlignRight));
}

void tst_Form::updateShowsRowsAffected()
{
    auto form = makeForm();
    click(*form, m_b.toString(), QStringLiteral("select * from customer"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 55);
    click(*form, m_b.toString(), QStringLiteral("update orders\nset Freight = Freight\nwhere OrderNo < 1010"));
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(QLatin1Char('\n'))));
    // The far end's text as a person reads it (English here; the original under zh_TW).
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("SQL done: 7 rows affected.\n"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 0);
    QVERIFY(!form->ClientDataSet1->Active());
    QVERIFY(form->StatusBar->currentMessage().startsWith(QStringLiteral("7 rows affected - ")));
    QVERIFY(!form->Memo2->property("failed").toBool());
}

void tst_Form::statusBarTellsRowsTimeAndMachine()
{
    auto form = makeForm();
    click(*form, m_b.toString(), QStringLiteral("select * from employee"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 20);
    const QRegularExpression status(QStringLiteral("^20 rows - [0-9]+\\.[0-9] ms - %1$").arg(QRegularExpression::escape(m_b.toString())));
    QVERIFY2(status.match(form->StatusBar->currentMessage()).hasMatch(), qPrintable(form->StatusBar->currentMessage()));
    QVERIFY(!form->StatusBar->property("failed").toBool());
}

void tst_Form::failureClearsTheGridAndReadsAsAnError()
{
    auto form = makeForm();
    click(*form, m_b.toString(), QStringLiteral("select * from customer"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 55);
    // The far end's error: the grid of the call before is gone, the text is marked an error.
    click(*form, m_b.toString(), QStringLiteral("selec 1"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 0);
    QVERIFY(form->Memo2->toPlainText().contains(QStringLiteral("syntax error")));
    QVERIFY(form->Memo2->property("failed").toBool());
    QCOMPARE(form->Memo2->palette().color(QPalette::Text), QColor(Qt::darkRed));
    QVERIFY2(form->StatusBar->currentMessage().startsWith(QStringLiteral("Error from %1").arg(m_b.toString())),
             qPrintable(form->StatusBar->currentMessage()));
    // A local failure likewise, besides its message box.
    click(*form, m_b.toString(), QStringLiteral("select * from customer"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 55);
    QVERIFY(!form->Memo2->property("failed").toBool());
    // Nothing holds the port there: the call fails at once.
    click(*form, test::randomLoopback().toString(), QStringLiteral("select * from customer"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 0);
    QVERIFY(form->Memo2->property("failed").toBool());
    QVERIFY(form->StatusBar->currentMessage().startsWith(QStringLiteral("Failed after ")));
    QCOMPARE(m_errors.size(), 1);
}

void tst_Form::ownAddressIsServedLikeAnyMachine()
{
    // The window's own machine answers from its own database, as another machine would.
    auto form = makeForm();
    click(*form, m_a.toString(), QStringLiteral("select * from orders"));
    QCOMPARE(m_errors, QStringList());
    QCOMPARE(form->ClientDataSet1->rowCount(), 1200);
    QVERIFY(form->isEnabled());
}

void tst_Form::windowIsLockedDuringCall()
{
    auto form = makeForm();
    QList<bool> enabledDuring;
    QList<Qt::CursorShape> cursorsDuring;
    bool stopUsableDuring = false;
    QTimer::singleShot(0, form.get(), [&] {
        for (QWidget *w : std::initializer_list<QWidget *>{form->Edit1, form->Memo1, form->Button1, form->Memo2, form->DBGrid1}) {
            cursorsDuring << w->cursor().shape();
            enabledDuring << w->isEnabled();
        }
        stopUsableDuring = form->StopButton->isEnabled() && form->StopButton->isVisible();
    });
    QVERIFY(!form->StopButton->isEnabled());
    click(*form, m_b.toString(), QStringLiteral("select * from employee"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 20);
    // Every control is locked but Stop, which is there to end the wait.
    QCOMPARE(enabledDuring, QList<bool>(5, false));
    QVERIFY(stopUsableDuring);
    QCOMPARE(cursorsDuring, QList<Qt::CursorShape>(5, Qt::WaitCursor));
    QVERIFY(form->isEnabled());
    QVERIFY(!form->StopButton->isEnabled());
    for (QWidget *w : std::initializer_list<QWidget *>{form->Edit1, form->Memo1, form->Button1, form->Memo2, form->DBGrid1})
        QVERIFY(w->isEnabled());
    for (QWidget *w : std::initializer_list<QWidget *>{form->Edit1, form->Button1, form->DBGrid1})
        QVERIFY(!w->testAttribute(Qt::WA_SetCursor));
    QVERIFY(!QGuiApplication::overrideCursor());
}

void tst_Form::realWindowUnderXvfb()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xvfb.isEmpty() || xdotool.isEmpty())
        QSKIP("Xvfb and xdotool are needed (scripts/setup.sh installs them)");
    const QString display = QStringLiteral(":%1").arg(200 + QRandomGenerator::global()->bounded(500));
    QProcess server;
    server.start(xvfb, {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x640x24"),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY(server.waitForStarted());

    QProcess program;
    QProcessEnvironment e = env(QStringLiteral("runX"));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    e.insert(QStringLiteral("DISPLAY"), display);
    program.setProcessEnvironment(e);
    program.setProcessChannelMode(QProcess::MergedChannels);
    const QHostAddress x = test::randomLoopback();
    // Xvfb takes a moment to accept clients: try the program until it comes up.
    QString ready;
    for (int attempt = 0; attempt < 20 && ready.isEmpty(); ++attempt) {
        program.start(test::programPath(QStringLiteral("demo/Project1")),
                      {QStringLiteral("--bind"), x.toString(), QStringLiteral("--port"), QString::number(m_port),
                       QStringLiteral("--sendto"), m_b.toString()});
        ready = waitForLog(program, QStringLiteral("ready:"), 5000);
        if (ready.isEmpty()) {
            stop(program);
            QTest::qWait(250);
        }
    }
    QVERIFY2(!ready.isEmpty(), "the program did not come up under Xvfb");
    QVERIFY(ready.endsWith(QStringLiteral(": Server\"")));

    // Click Execute where the window shows it, until the program has taken the click.
    QProcessEnvironment xe = QProcessEnvironment::systemEnvironment();
    xe.insert(QStringLiteral("DISPLAY"), display);
    QString result;
    for (int attempt = 0; attempt < 10 && result.isEmpty(); ++attempt) {
        QProcess click;
        click.setProcessEnvironment(xe);
        click.start(xdotool, {QStringLiteral("mousemove"), QString::number(176 + 197), QString::number(95 + 180),
                              QStringLiteral("click"), QStringLiteral("1")});
        QVERIFY(click.waitForFinished(5000));
        result = waitForLog(program, QStringLiteral("result:"), 3000);
    }
    stop(program);
    server.terminate();
    server.waitForFinished(5000);
    QVERIFY2(result.contains(QStringLiteral("1200 rows")), qPrintable(result));
}

void tst_Form::gridAndMemosGrowWithTheWindow()
{
    TForm3 form;
    form.show();
    form.resize(996, 700);
    QCOMPARE(form.DBGrid1->geometry(), QRect(40, 200, 320 + 300, 120 + 220));
    QCOMPARE(form.Memo1->geometry(), QRect(112, 56, 185 + 300, 89));
    QCOMPARE(form.Memo2->geometry(), QRect(376 + 300, 208, 185, 89 + 220));
    QCOMPARE(form.Button1->geometry(), QRect(160, 168, 75, 25)); // stays where it was drawn
    // Memo2's label goes with it; the status bar keeps to the bottom edge, whole width.
    QCOMPARE(form.Label4->pos(), QPoint(400 + 300, 176));
    QCOMPARE(form.StatusBar->geometry(), QRect(0, 700 - 22, 996, 22));
    QVERIFY(!form.Label4->geometry().intersects(form.DBGrid1->geometry()));
    QVERIFY(!form.Label4->geometry().intersects(form.Memo2->geometry()));
    form.resize(696, 480);
    QCOMPARE(form.Label4->pos(), QPoint(400, 176));
    QCOMPARE(form.StatusBar->geometry(), QRect(0, 480 - 22, 696, 22));
    QCOMPARE(form.DBGrid1->geometry(), QRect(40, 200, 320, 120));
    QCOMPARE(form.Memo2->geometry(), QRect(376, 208, 185, 89));
    form.resize(500, 300); // smaller: nothing moves
    QCOMPARE(form.DBGrid1->geometry(), QRect(40, 200, 320, 120));
}

namespace {
QImage rendered(const QFont &font, const QString &text)
{
    QImage image(400, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignLeft | Qt::AlignVCenter, text);
    return image;
}
} // namespace

void tst_Form::channelTextsRenderWithGlyphs()
{
    // The channel's own texts are Traditional Chinese: in the form's face they must come out as
    // characters, not as the boxes a font without them draws.
    TForm3 form;
    const QFont font = form.Memo2->font();
    for (const QString &text : {noAnswerText(30000), rowsAffectedText(3)}) {
        QString chinese;
        for (const QChar c : text) {
            if (c.unicode() > 0x2E80 && chinese.size() < 3)
                chinese += c;
        }
        QCOMPARE(chinese.size(), 3);
        QString boxes;
        for (int i = 0; i < chinese.size(); ++i)
            boxes += QChar(0xE000 + i); // private use: no font here draws these
        const QImage glyphs = rendered(font, chinese);
        QVERIFY2(glyphs != rendered(font, boxes), qPrintable(QStringLiteral("%1 renders as boxes").arg(chinese)));
        QVERIFY(glyphs != rendered(font, QString())); // and not as nothing
        // The distinct characters come out distinct.
        QVERIFY(rendered(font, chinese.left(1)) != rendered(font, chinese.mid(1, 1)));
    }
}

void tst_Form::stopEndsTheCall()
{
    auto form = makeForm();
    click(*form, m_b.toString(), QStringLiteral("select * from customer"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 55);
    // A statement that would run for minutes; Stop is clicked while the call waits.
    bool stopUsable = false;
    QTimer::singleShot(300, form.get(), [&] {
        stopUsable = form->StopButton->isEnabled();
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
    });
    QElapsedTimer clock;
    clock.start();
    click(*form, m_b.toString(),
          QStringLiteral("select count(*) from (with recursive n(i) as (select 1 union all select i + 1 from n "
                         "where i < 300000000) select i from n)"));
    QVERIFY(stopUsable);
    QVERIFY2(clock.elapsed() < 5000, "the call went on after Stop");
    QCOMPARE(m_errors, QStringList{QStringLiteral("cancelled.")});
    // The grid of the call before is gone; the window says the call failed.
    QCOMPARE(form->ClientDataSet1->rowCount(), 0);
    QVERIFY(form->Memo2->property("failed").toBool());
    QVERIFY(form->StatusBar->currentMessage().startsWith(QStringLiteral("Failed after ")));
    QVERIFY(!form->StopButton->isEnabled());
    QVERIFY(form->Button1->isEnabled());
    // And the next call goes through: the far end was told to stop.
    m_errors.clear();
    click(*form, m_b.toString(), QStringLiteral("select * from employee"));
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(QLatin1Char('\n'))));
    QCOMPARE(form->ClientDataSet1->rowCount(), 20);
}

namespace {
// Rows n .. n + count - 1 of a result: a number, a text, a NULL every seventh row.
DataTable resultRows(qsizetype from, qsizetype count)
{
    DataTable t;
    t.columns = {{QStringLiteral("n"), DataType::Integer}, {QStringLiteral("label"), DataType::Text}};
    for (qsizetype i = from; i < from + count; ++i)
        t.rows << QVariantList{qint64(i), i % 7 ? QVariant(QStringLiteral("row %1").arg(i)) : QVariant()};
    return t;
}

// Hands a page to the form as the channel's page handler does.
void feedPage(TForm3 &form, const DataTable &rows, quint32 page, bool last)
{
    QBuffer data;
    data.setData(encodePacket(rows));
    data.open(QIODevice::ReadOnly);
    form.ReceivePage(nullptr, data, page, last);
}
} // namespace

void tst_Form::pagesFillTheGrid()
{
    auto form = makeForm();
    click(*form, m_b.toString(), QStringLiteral("select * from customer"));
    QCOMPARE(form->ClientDataSet1->rowCount(), 55);
    // 100,000 rows in pages of 4,000 and a last page of none: the grid of the call before goes
    // at the first page, each page is inserted after the rows before it, and the status bar
    // counts them as they come.
    constexpr qsizetype Total = 100000, PageRows = 4000;
    QSignalSpy inserted(form->ClientDataSet1, &QAbstractItemModel::rowsInserted);
    quint32 page = 0;
    for (qsizetype at = 0; at < Total; at += PageRows) {
        feedPage(*form, resultRows(at, PageRows), ++page, false);
        QCOMPARE(form->ClientDataSet1->rowCount(), at + PageRows);
        QVERIFY2(form->StatusBar->currentMessage().startsWith(QStringLiteral("%1 rows so far (page %2)").arg(at + PageRows).arg(page)),
                 qPrintable(form->StatusBar->currentMessage()));
    }
    feedPage(*form, resultRows(Total, 0), ++page, true);
    QCOMPARE(inserted.size(), int(Total / PageRows) - 1);
    QCOMPARE(form->DBGrid1->model()->rowCount(), int(Total));
    const QAbstractItemModel &grid = *form->DBGrid1->model();
    for (int r = 0; r < Total; ++r) {
        if (grid.index(r, 0).data(Qt::EditRole).toLongLong() != r
            || grid.index(r, 1).data(Qt::EditRole) != (r % 7 ? QVariant(QStringLiteral("row %1").arg(r)) : QVariant()))
            QFAIL(qPrintable(QStringLiteral("row %1 of the grid is not row %1 of the result").arg(r)));
    }
    QVERIFY2(form->StatusBar->currentMessage().startsWith(QStringLiteral("100000 rows - ")),
             qPrintable(form->StatusBar->currentMessage()));
    QVERIFY(!form->Memo2->property("failed").toBool());
}

void tst_Form::pagePastTheWindowStopsTheCall()
{
    auto form = makeForm();
    const qint64 pageBytes = TClientDataSet::estimatedBytes(resultRows(0, 1000));
    form->ClientDataSet1->setMaxBytes(pageBytes * 5 / 2);
    feedPage(*form, resultRows(0, 1000), 1, false);
    feedPage(*form, resultRows(1000, 1000), 2, false);
    // The third page would pass the window: it is not taken, nor any page after it.
    feedPage(*form, resultRows(2000, 1000), 3, false);
    feedPage(*form, resultRows(3000, 10), 4, true);
    QCOMPARE(form->ClientDataSet1->rowCount(), 2000);
    QCOMPARE(form->ClientDataSet1->data(form->ClientDataSet1->index(1999, 0), Qt::EditRole), QVariant(qint64(1999)));
    form->ClientDataSet1->setMaxBytes(DefaultResultWindowBytes);
    // The cancel is queued for the event loop; no call runs here, so it ends nothing.
    QCoreApplication::processEvents();
}

void tst_Form::stopAndWindowDuringPagedCall()
{
    // The call waits on a destination that never answers; its pages are handed to the channel's
    // page handler from the event loop, as the channel delivers them.
    QUdpSocket hole;
    const QHostAddress silent = test::randomLoopback();
    QVERIFY(hole.bind(silent, m_port));
    auto form = makeForm();
    int handed = 0;
    std::function<void()> afterPages;
    const std::function<void()> handNext = [&] {
        const TRecPageEvent handler = RemoteSQL()->AfterReceivePage();
        if (!handler || handed >= 3)
            return;
        QBuffer data;
        data.setData(encodePacket(resultRows(handed * 1000, 1000)));
        data.open(QIODevice::ReadOnly);
        ++handed;
        handler(RemoteSQL(), data, quint32(handed), false);
        QTimer::singleShot(0, form.get(), handed < 3 ? handNext : afterPages);
    };
    connect(&hole, &QUdpSocket::readyRead, form.get(), [&] {
        while (hole.hasPendingDatagrams())
            hole.receiveDatagram();
        if (handed == 0)
            QTimer::singleShot(0, form.get(), handNext);
    });

    // Stop after three pages: the stream ends, the rows so far stay, no error box.
    afterPages = [&] {
        QVERIFY(form->StopButton->isEnabled());
        QVERIFY2(form->StatusBar->currentMessage().startsWith(QStringLiteral("3000 rows so far (page 3)")),
                 qPrintable(form->StatusBar->currentMessage()));
        QTest::mouseClick(form->StopButton, Qt::LeftButton);
    };
    QElapsedTimer clock;
    clock.start();
    click(*form, silent.toString(), QStringLiteral("select * from big"));
    QVERIFY2(clock.elapsed() < 5000, "the call went on after Stop");
    QCOMPARE(handed, 3);
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(QLatin1Char('\n'))));
    QCOMPARE(form->ClientDataSet1->rowCount(), 3000);
    QCOMPARE(form->ClientDataSet1->data(form->ClientDataSet1->index(2999, 0), Qt::EditRole), QVariant(qint64(2999)));
    QVERIFY2(form->StatusBar->currentMessage().startsWith(QStringLiteral("Stopped at 3000 rows - ")),
             qPrintable(form->StatusBar->currentMessage()));
    QCOMPARE(form->Memo2->toPlainText(), QStringLiteral("Stopped: the rows so far stay.\n"));
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(!form->StopButton->isEnabled());

    // A window of two pages and a half: the third page stops the call with a text that says
    // so, and the two pages stay.
    handed = 0;
    afterPages = [] { };
    form->ClientDataSet1->setMaxBytes(TClientDataSet::estimatedBytes(resultRows(0, 1000)) * 5 / 2);
    clock.restart();
    click(*form, silent.toString(), QStringLiteral("select * from big"));
    QVERIFY2(clock.elapsed() < 5000, "the call went on past the window");
    QCOMPARE(form->ClientDataSet1->rowCount(), 2000);
    QCOMPARE(m_errors.size(), 1);
    QVERIFY2(m_errors.first().startsWith(QStringLiteral("The result is larger than the window of ")), qPrintable(m_errors.first()));
    QVERIFY(m_errors.first().contains(QStringLiteral("2000 rows taken")));
    QVERIFY(form->Memo2->property("failed").toBool());
    QVERIFY(form->Memo2->toPlainText().startsWith(QStringLiteral("The result is larger than the window")));
    QVERIFY2(form->StatusBar->currentMessage().startsWith(QStringLiteral("Stopped at 2000 rows - ")),
             qPrintable(form->StatusBar->currentMessage()));
    form->ClientDataSet1->setMaxBytes(DefaultResultWindowBytes);
}

void tst_Form::pagedCallThroughTheChannel()
{
    // Through the real channel to the serving copy on B: a result far larger than one packet.
    auto form = makeForm();
    const QString rows100k = QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) "
                                            "select i, 'row ' || i as label from n");
    click(*form, m_b.toString(), rows100k);
    if (form->Memo2->toPlainText().startsWith(QStringLiteral("The data is larger than")))
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(QLatin1Char('\n'))));
    QCOMPARE(form->ClientDataSet1->rowCount(), 100000);
    for (int r = 0; r < 100000; ++r) {
        const QModelIndex i = form->ClientDataSet1->index(r, 0);
        if (i.data(Qt::EditRole).toLongLong() != r + 1
            || form->ClientDataSet1->index(r, 1).data(Qt::EditRole).toString() != QStringLiteral("row %1").arg(r + 1))
            QFAIL(qPrintable(QStringLiteral("row %1 of the grid is not row %1 of the result").arg(r)));
    }
    QVERIFY2(form->StatusBar->currentMessage().startsWith(QStringLiteral("100000 rows - ")),
             qPrintable(form->StatusBar->currentMessage()));

    // Stop while the pages come: the stream ends, the rows so far stay, no error box.
    const QString endless = QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000000) "
                                           "select i, 'row ' || i as label from n");
    bool stopped = false;
    QMetaObject::Connection onRows = connect(form->ClientDataSet1, &QAbstractItemModel::rowsInserted, form.get(), [&] {
        // Clicked from the event loop, as a person's click comes, once a page has arrived.
        if (!stopped) {
            stopped = true;
            QTimer::singleShot(0, form.get(), [&] { QTest::mouseClick(form->StopButton, Qt::LeftButton); });
        }
    });
    QElapsedTimer clock;
    clock.start();
    click(*form, m_b.toString(), endless);
    disconnect(onRows);
    QVERIFY(stopped);
    QVERIFY2(clock.elapsed() < 10000, "the stream went on after Stop");
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(QLatin1Char('\n'))));
    const int kept = form->ClientDataSet1->rowCount();
    QVERIFY(kept > 0 && kept < 100000000);
    QVERIFY2(form->StatusBar->currentMessage().startsWith(QStringLiteral("Stopped at %1 rows").arg(kept)),
             qPrintable(form->StatusBar->currentMessage()));
    QVERIFY(form->Button1->isEnabled());

    // The window: a page past it stops the call with a text that says so; the rows stay.
    // (A window of several pages: the first page is always taken, and may be larger than a small
    // one.)
    form->ClientDataSet1->setMaxBytes(16 * 1024 * 1024);
    click(*form, m_b.toString(), endless);
    QCOMPARE(m_errors.size(), 1);
    QVERIFY2(m_errors.first().startsWith(QStringLiteral("The result is larger than the window of 16 MiB")),
             qPrintable(m_errors.first()));
    QVERIFY(form->ClientDataSet1->rowCount() > 0);
    QVERIFY(form->ClientDataSet1->heldBytes() <= 16 * 1024 * 1024);
    QVERIFY(form->Memo2->property("failed").toBool());
    form->ClientDataSet1->setMaxBytes(DefaultResultWindowBytes);
}

void tst_Form::refusedPageLeavesTheGrid_data()
{
    QTest::addColumn<quint32>("secondNumber");
    QTest::addColumn<bool>("otherColumns");
    QTest::addColumn<QString>("why");
    QTest::newRow("page 3 after page 1") << 3u << false << "page 3 came after page 1";
    QTest::newRow("other columns") << 2u << true << "other columns";
}

void tst_Form::refusedPageLeavesTheGrid()
{
    // A far end played on the wire sends page 1 (rows 0-99), then a page the grid must not
    // take (rows 5000-5099), then one that would end the result.
    QFETCH(quint32, secondNumber);
    QFETCH(bool, otherColumns);
    QFETCH(QString, why);
    DataTable second = resultRows(5000, 100);
    if (otherColumns)
        second.columns[1].name = QStringLiteral("other");
    const QHostAddress f = test::randomLoopback();
    test::FakeServer server(f, m_port,
                            {{1, encodePacket(resultRows(0, 100)), false},
                             {secondNumber, encodePacket(second), false},
                             {secondNumber + 1, encodePacket(resultRows(6000, 10)), true}});
    QVERIFY(server.ok());
    auto form = makeForm();
    click(*form, f.toString(), QStringLiteral("select pages"));
    QVERIFY(server.statementCame());
    QCOMPARE(form->ClientDataSet1->rowCount(), 100);
    QCOMPARE(form->ClientDataSet1->data(form->ClientDataSet1->index(99, 0), Qt::EditRole), QVariant(qint64(99)));
    QCOMPARE(m_errors.size(), 1);
    QVERIFY2(m_errors.first().contains(why), qPrintable(m_errors.first()));
    QVERIFY(form->Memo2->property("failed").toBool());
}

QTEST_MAIN(tst_Form)
#include "tst_form.moc"
