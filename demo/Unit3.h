// TForm3: the demonstration program's one window. The user types a destination and a
// statement and presses Execute; the answer fills the grid (a result set) or Memo2 (a message).
// Meanwhile the program answers other machines' statements against Database1.
//
// A result too large for one packet comes in pages: the grid fills page by page while the
// event loop runs between them, the status bar counts the rows as they come, and Stop ends the
// stream (the rows so far stay). The data set's window (--max-result-mb) bounds what the grid
// holds: a page past it stops the call with a text that says so.
#pragma once

#include "Application.h"
#include "ClientDataSet.h"
#include "Database.h"

#include <QIODevice>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace Ui {
class TForm3;
}

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTableView;

// Links a grid to the data set it shows.
class TDataSource : public QObject
{
    Q_OBJECT
public:
    explicit TDataSource(QObject *owner = nullptr) : QObject(owner) { }
    QPointer<remotesql::TClientDataSet> DataSet;
};

class TForm3 : public QWidget
{
    Q_OBJECT
public:
    struct Options {
        QString aliasName = QStringLiteral("DBDEMOS");
        QString sendTo; // empty: the form's own initial address
    };

    explicit TForm3(const Options &options, QWidget *parent = nullptr);
    explicit TForm3(QWidget *parent = nullptr) : TForm3(Options{}, parent) { }
    ~TForm3() override;

    // Sets the caption from the role the channel took: "<requester id>: Server" or ": Client".
    void FormCreate();

public Q_SLOTS:
    void Button1Click();
    // Ends the call Execute is waiting for (the window stays usable for this alone).
    void StopClick();
    // Shows one result: a data packet in the grid, a message text in Memo2 (the far end's error
    // texts apart from its rows-affected text). The channel's own texts are shown in the
    // user's language.
    void ReceiveResult(QObject *Sender, QIODevice &AData, const QString &AString);
    // Adds one page of a paged result to the grid (the first page replaces what it showed).
    // A page that cannot be taken (past the window, or not a page of this result) stops the
    // call; the rows before it stay.
    void ReceivePage(QObject *Sender, QIODevice &AData, quint32 page, bool last);

public:
    QLabel *Label1, *Label2, *Label3, *Label4;
    QLineEdit *Edit1;
    QPlainTextEdit *Memo1;
    QPushButton *Button1;
    QPushButton *StopButton; // enabled only while a call waits
    QPlainTextEdit *Memo2;
    // The last call: rows shown, time taken, the machine; or how it failed.
    QStatusBar *StatusBar;
    QTableView *DBGrid1;
    remotesql::TDatabase *Database1;
    remotesql::TClientDataSet *ClientDataSet1;
    TDataSource *DataSource1;

protected:
    // The grid and the memos grow with the window (anchored as designed: the grid to all four
    // sides, Memo1 left and right, Memo2 right and bottom, and Memo2's label with it); the
    // status bar keeps to the bottom edge. At the designed size or smaller, every control is
    // where it was drawn.
    void resizeEvent(QResizeEvent *event) override;

private:
    // Partial: a paged result that ended early; it reads as a failure but its rows stay.
    enum class Outcome { Result, Failure, Partial };
    // Memo2 and the status bar after a call; a failure also clears the grid, so that nothing
    // from an earlier call can be taken for its answer.
    void showOutcome(Outcome outcome, const QString &memoText, const QString &status);
    // "N row(s) - TIME - HOST", the status after a result set.
    QString rowsStatus(const QString &took) const;

    std::unique_ptr<Ui::TForm3> ui;
    QSize m_designedSize;
    QRect m_memo1, m_memo2, m_grid, m_label4; // as designed
    QString m_callHost;
    qint64 m_callStartedNs = 0;
    bool m_answered = false;
    // The call's result came in pages (the grid holds them); why the stream was stopped here.
    bool m_paged = false;
    bool m_stopClicked = false;
    QString m_pageError;
};

// While a call waits, the controls of the active window are disabled and show the wait cursor,
// all but those marked to stay usable (the Stop button: property "usableDuringCall");
// everything is put back when the lock goes.
std::unique_ptr<remotesql::WindowLock> lockActiveWindow();
