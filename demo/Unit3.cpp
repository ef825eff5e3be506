/*
 * Sends the user's statement to another machine and shows the answer in a grid, a memo and a
 * status bar. Button1Click() resets the per-call fields, installs two handlers on the channel and
 * waits inside ExecuteRemoteSQL(). Meanwhile ReceiveResult() takes a whole answer, or
 * ReceivePage() takes it page by page; both fill ClientDataSet1, the grid's model. showOutcome()
 * displays how a call ended, for the handlers as well as for the catch block in Button1Click().
 * That block reads m_answered, m_paged, m_stopClicked and m_pageError to learn how far the call
 * got.
 */
#include "Unit3.h"

#include <QResizeEvent>

#include "ui_Unit3.h"

#include "Application.h"
#include "BDERemoteSQLS.h"
#include "ReadableText.h"

#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QElapsedTimer>

// The threshold is warnings, so the info lines with row counts appear only when a logging rule
// turns them on.
Q_LOGGING_CATEGORY(lcDemo, "remotesql.demo", QtWarningMsg)

using namespace remotesql;

namespace {

// Shows NULL apart from an empty text: greyed and in italics.
class NullAwareDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        // The base goes first because it fills font and palette from the model and could overwrite
        // the changes below.
        QStyledItemDelegate::initStyleOption(option, index);
        // A NULL reads as an invalid variant in the edit role; an empty string is a valid one and
        // keeps the normal look.
        if (!index.data(Qt::EditRole).isValid()) {
            option->font.setItalic(true);
            option->palette.setColor(QPalette::Text, Qt::gray);
        }
    }
};

// Disables the form's direct children for as long as the object lives. Widgets further down follow
// their parent's state, so one level is enough.
class ActiveWindowLock : public WindowLock
{
public:
    explicit ActiveWindowLock(QWidget *form) : m_form(form)
    {
        if (!m_form) {
            // Override cursors form a stack, so this push needs the matching restore in the
            // destructor.
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
            return;
        }
        // The window itself stays enabled so that the controls marked usable can be: a
        // disabled window disables every control in it.
        for (QObject *child : m_form->children()) {
            auto *w = qobject_cast<QWidget *>(child);
            // Separate windows owned by the form, such as dialogs, are left alone.
            if (!w || w->isWindow())
                continue;
            if (w->property("usableDuringCall").toBool()) {
                m_usable << w;
                w->setEnabled(true);
                continue;
            }
            w->setCursor(Qt::WaitCursor);
            // Noting just the enabled ones means that a control already disabled before the call
            // is still disabled after it.
            if (w->isEnabled()) {
                w->setEnabled(false);
                m_disabled << w;
            }
        }
    }

    ~ActiveWindowLock() override
    {
        if (!m_form) {
            QGuiApplication::restoreOverrideCursor();
            return;
        }
        // The marked controls end up disabled whatever their state was before the lock.
        for (const QPointer<QWidget> &w : std::as_const(m_usable)) {
            if (w)
                w->setEnabled(false);
        }
        for (const QPointer<QWidget> &w : std::as_const(m_disabled)) {
            if (w)
                w->setEnabled(true);
        }
        for (QObject *child : m_form->children()) {
            if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow())
                w->unsetCursor();
        }
    }

private:
    // Guarded pointers, since events are handled during a wait and a widget may be deleted before
    // the lock goes.
    QPointer<QWidget> m_form;
    QList<QPointer<QWidget>> m_disabled, m_usable;
};

} // namespace

std::unique_ptr<WindowLock> lockActiveWindow()
{
    // With no active window this passes null, which selects the application-wide cursor.
    return std::make_unique<ActiveWindowLock>(QApplication::activeWindow());
}

TForm3::TForm3(const Options &options, QWidget *parent) : QWidget(parent), ui(new Ui::TForm3)
{
    ui->setupUi(this);
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    Label3 = ui->Label3;
    Label4 = ui->Label4;
    Edit1 = ui->Edit1;
    Memo1 = ui->Memo1;
    Button1 = ui->Button1;
    Memo2 = ui->Memo2;
    DBGrid1 = ui->DBGrid1;
    setObjectName(QStringLiteral("Form3"));
    move(176, 95);
    // Stop sits beside Execute; it is only enabled while a call waits, so it is not in the
    // way of Tab either.
    StopButton = new QPushButton(QStringLiteral("Stop"), this);
    StopButton->setObjectName(QStringLiteral("StopButton"));
    StopButton->setGeometry(240, 168, 57, 25);
    StopButton->setEnabled(false);
    StopButton->setProperty("usableDuringCall", true);
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(false);
    // Taken after setupUi(), like the geometries below: resizeEvent() computes from these and not
    // from the current positions.
    m_designedSize = size();
    StatusBar->setGeometry(0, m_designedSize.height() - 22, m_designedSize.width(), 22);
    m_memo1 = Memo1->geometry();
    m_memo2 = Memo2->geometry();
    m_grid = DBGrid1->geometry();
    m_label4 = Label4->geometry();
    remotesql::installTranslation();

    // The face the form was drawn for is not on Linux: the nearest sans-serif at its pixel size.
    QFont face(QStringLiteral("Sans Serif"));
    face.setStyleHint(QFont::SansSerif);
    face.setPixelSize(11);
    // Must come before the labels are measured: they inherit this font unless they have their own,
    // and their size hints follow it.
    setFont(face);
    // Labels size themselves to their text, as the form's labels did with their own face; where
    // this face is wider they grow to the right of their place.
    for (QLabel *label : {Label1, Label2, Label3, Label4})
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());

    // The non-visual components, in this order after the controls.
    Database1 = new TDatabase(this);
    Database1->setObjectName(QStringLiteral("Database1"));
    Database1->setAliasName(options.aliasName);
    Database1->setDatabaseName(QStringLiteral("12"));
    Database1->setSessionName(QStringLiteral("Default"));
    ClientDataSet1 = new TClientDataSet(this);
    ClientDataSet1->setObjectName(QStringLiteral("ClientDataSet1"));
    DataSource1 = new TDataSource(this);
    DataSource1->setObjectName(QStringLiteral("DataSource1"));
    DataSource1->DataSet = ClientDataSet1;

    DBGrid1->setModel(DataSource1->DataSet);
    // A view does not take ownership of its delegate, so the grid is made the parent that deletes
    // it.
    DBGrid1->setItemDelegate(new NullAwareDelegate(DBGrid1));
    DBGrid1->setWordWrap(false);
    // A font height of 13 pixels gives rows of 19. The metrics depend on the font set above.
    DBGrid1->verticalHeader()->setDefaultSectionSize(DBGrid1->fontMetrics().height() + 6);
    DBGrid1->verticalHeader()->setVisible(false);
    if (!options.sendTo.isEmpty())
        Edit1->setText(options.sendTo);
    connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
    connect(StopButton, &QPushButton::clicked, this, &TForm3::StopClick);
}

// Defined here because the unique_ptr needs the complete Ui::TForm3, which the header only
// declares.
TForm3::~TForm3() = default;

void TForm3::FormCreate()
{
    // The first call of RemoteSQL builds the channel: the role is decided here, once.
    TMyBDERemoteSQL *channel = RemoteSQL();
    const bool serving = channel->IsServer();
    ClientDataSet1->setMaxBytes(channel->settings().maxResultBytes);
    setWindowTitle(requesterIdText(Application::instance().requesterId())
                   + (serving ? QStringLiteral(": Server") : QStringLiteral(": Client")));
}

namespace {
// The first call starts the clock, so a reading has meaning only when subtracted from a later one.
qint64 nowNs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.nsecsElapsed();
}

QString milliseconds(qint64 ns)
{
    // 12,345,678 ns becomes "12.3 ms".
    return QStringLiteral("%1 ms").arg(double(ns) / 1e6, 0, 'f', 1);
}
} // namespace

// Returns when the call has ended. Success is displayed by the handlers while ExecuteRemoteSQL()
// is still running; a failure arrives here as an Error and is sorted by what had been received.
void TForm3::Button1Click()
{
    m_callHost = Edit1->text();
    m_callStartedNs = nowNs();
    // Cleared before the call starts, as a flag left from an earlier call would send a failure
    // down the wrong branch below.
    m_answered = false;
    m_paged = false;
    m_stopClicked = false;
    m_pageError.clear();
    StatusBar->showMessage(QStringLiteral("Waiting for %1...").arg(m_callHost));
    try {
        TMyBDERemoteSQL *channel = RemoteSQL();
        channel->setAfterReceiveResult(
                [this](QObject *sender, QIODevice &data, const QString &text) {
                    ReceiveResult(sender, data, text);
                });
        channel->setAfterReceivePage(
                [this](QObject *sender, QIODevice &data, quint32 page, bool last) {
                    ReceivePage(sender, data, page, last);
                });
        // Lines as the memo shows them, separated by carriage return and line feed.
        QString statement = Memo1->toPlainText();
        // toPlainText() separates lines with a bare line feed, so each one gains a carriage
        // return.
        statement.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
        channel->ExecuteRemoteSQL(Edit1->text(), statement);
    } catch (const Error &e) {
        const QString took = milliseconds(nowNs() - m_callStartedNs);
        if (m_paged) {
            // The stream ended early: the rows that came stay in the grid.
            const int rows = ClientDataSet1->rowCount();
            const QString counted = QStringLiteral("%1 row%2").arg(rows).arg(rows == 1 ? "" : "s");
            // Tested first: a refused page cancels the call itself, so the Error caught here would
            // only report the cancelling and hide the real reason.
            if (!m_pageError.isEmpty()) {
                const QString text = readableText(m_pageError);
                showOutcome(Outcome::Partial, text + QLatin1Char('\n'),
                            QStringLiteral("Stopped at %1 - %2 - %3").arg(counted, took, m_callHost));
                Application::instance().showError(text);
            } else if (m_stopClicked) {
                // The user asked for this ending, so no error box follows.
                showOutcome(Outcome::Partial, QStringLiteral("Stopped: the rows so far stay.\n"),
                            QStringLiteral("Stopped at %1 - %2 - %3").arg(counted, took, m_callHost));
            } else {
                const QString text = readableText(e.message());
                showOutcome(Outcome::Partial, text + QLatin1Char('\n'),
                            QStringLiteral("Failed at %1 - %2 - %3").arg(counted, took, m_callHost));
                Application::instance().showError(text);
            }
            DBGrid1->resizeColumnsToContents();
            return;
        }
        // No page had arrived. A Stop pressed before the first page also ends here, as an ordinary
        // failure.
        const QString text = readableText(e.message());
        // ReceiveResult() has already displayed its own outcome when it throws over an unreadable
        // packet, so that is not overwritten.
        if (!m_answered)
            showOutcome(Outcome::Failure, text,
                        QStringLiteral("Failed after %1 - %2").arg(took, m_callHost));
        Application::instance().showError(text);
    }
}

void TForm3::StopClick()
{
    // The call's own wait is further down this stack: it ends with "cancelled" and the far
    // end is asked to stop the statement (a stream of pages stops there).
    m_stopClicked = true;
    // Blocks a second click; the next lock on this form enables the button again.
    StopButton->setEnabled(false);
    StatusBar->showMessage(QStringLiteral("Stopping..."));
    RemoteSQL()->CancelCalls();
}

QString TForm3::rowsStatus(const QString &took) const
{
    const int rows = ClientDataSet1->rowCount();
    // The last arg() takes two texts at once, so a percent sign in the first cannot be mistaken
    // for a place marker. One row in 12.3 ms gives "1 row - 12.3 ms - HOST".
    return QStringLiteral("%1 row%2 - %3 - %4").arg(rows).arg(rows == 1 ? "" : "s").arg(took, m_callHost);
}

void TForm3::ReceiveResult(QObject *, QIODevice &AData, const QString &AString)
{
    // Set before anything can throw, because Button1Click() relies on it.
    m_answered = true;
    // Emptied for text answers too, so that old rows do not stand beside a new message.
    ClientDataSet1->Close();
    const QString took = milliseconds(nowNs() - m_callStartedNs);
    if (AData.size() > 0) {
        if (Status s = ClientDataSet1->LoadFromStream(AData); !s) {
            showOutcome(Outcome::Failure, s.errorString(), QStringLiteral("Failed after %1 - %2").arg(took, m_callHost));
            throw Error(s.errorString());
        }
        showOutcome(Outcome::Result, QString(), rowsStatus(took));
    } else if (const std::optional<qint64> rows = rowsAffected(AString)) {
        // The test is on the optional and not on the number, so a count of 0 also comes here and
        // reads "0 rows affected".
        showOutcome(Outcome::Result, readableText(AString) + QLatin1Char('\n'),
                    QStringLiteral("%1 row%2 affected - %3 - %4").arg(*rows).arg(*rows == 1 ? "" : "s").arg(took, m_callHost));
    } else {
        // Without data and without a row count, the text is taken as the far end's error.
        showOutcome(Outcome::Failure, readableText(AString) + QLatin1Char('\n'),
                    QStringLiteral("Error from %1 - %2").arg(m_callHost, took));
    }
    DBGrid1->resizeColumnsToContents();
    qCInfo(lcDemo) << "result:" << ClientDataSet1->rowCount() << "rows," << AString.size()
                   << "characters of text";
}

void TForm3::ReceivePage(QObject *, QIODevice &AData, quint32 page, bool last)
{
    if (!m_paged) {
        // The first page of this call: what the grid showed before goes.
        m_paged = true;
        ClientDataSet1->Close();
        Memo2->clear();
    }
    if (!m_pageError.isEmpty())
        return; // the call is being stopped; a page already on its way is not taken
    // Appends to the rows of earlier pages; on failure those rows remain and the reason is kept
    // for Button1Click().
    if (Status s = ClientDataSet1->AppendFromBytes(AData.readAll()); !s) {
        m_pageError = s.errorString();
        // Not from inside the channel's delivery: once it has returned, from the event loop.
        QMetaObject::invokeMethod(
                this, [] { RemoteSQL()->CancelCalls(); }, Qt::QueuedConnection);
        return;
    }
    const QString took = milliseconds(nowNs() - m_callStartedNs);
    // Columns are fitted on the first page and again on the last, so widths hold still while the
    // pages between arrive.
    if (page == 1)
        DBGrid1->resizeColumnsToContents();
    if (last) {
        showOutcome(Outcome::Result, QString(), rowsStatus(took));
        DBGrid1->resizeColumnsToContents();
        qCInfo(lcDemo) << "result:" << ClientDataSet1->rowCount() << "rows in" << page << "pages";
        return;
    }
    const int rows = ClientDataSet1->rowCount();
    StatusBar->showMessage(QStringLiteral("%1 row%2 so far (page %3) - %4 - %5")
                                   .arg(rows).arg(rows == 1 ? "" : "s").arg(page).arg(took, m_callHost));
}

// Failure and Partial share the red look, but only Failure closes the data set.
void TForm3::showOutcome(Outcome outcome, const QString &memoText, const QString &status)
{
    const bool failed = outcome != Outcome::Result;
    if (outcome == Outcome::Failure)
        ClientDataSet1->Close();
    // An error reads apart from a result: red text in Memo2, the status bar says so.
    QPalette palette = Memo2->palette();
    // A result takes the application's text colour, which undoes the red of an earlier failure.
    palette.setColor(QPalette::Text, failed ? QColor(Qt::darkRed) : QApplication::palette().color(QPalette::Text));
    Memo2->setPalette(palette);
    Memo2->setProperty("failed", failed);
    Memo2->setPlainText(memoText);
    StatusBar->setProperty("failed", failed);
    // An empty style sheet removes the red set by an earlier call.
    StatusBar->setStyleSheet(failed ? QStringLiteral("QStatusBar { color: darkred; }") : QString());
    StatusBar->showMessage(status);
}

void TForm3::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The size is still empty until the constructor has recorded it, and without it there is
    // nothing to compute from.
    if (m_designedSize.isEmpty())
        return;
    // Growth is measured from the designed size, so repeated resizing does not add up. Were the
    // design 600 by 400, a window of 700 by 450 gives dx 100 and dy 50; a smaller window gives 0.
    const int dx = std::max(0, width() - m_designedSize.width());
    const int dy = std::max(0, height() - m_designedSize.height());
    Memo1->setGeometry(m_memo1.adjusted(0, 0, dx, 0));
    DBGrid1->setGeometry(m_grid.adjusted(0, 0, dx, dy));
    // Moves right by dx at the same width and grows down by dy, which keeps it clear of the
    // widened grid.
    Memo2->setGeometry(m_memo2.translated(dx, 0).adjusted(0, 0, 0, dy));
    Label4->move(m_label4.topLeft() + QPoint(dx, 0));
    // In the example above the bar lands at y 428 with width 700.
    StatusBar->setGeometry(0, std::max(height(), m_designedSize.height()) - 22,
                           std::max(width(), m_designedSize.width()), 22);
}
