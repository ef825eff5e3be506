// Runs statements on another machine for the command line, one call at a time, and shows each
// answer as the options say: a result set formatted on standard output (paged and expanded on
// a terminal when it does not fit), rows affected as a person reads them (or as JSON), the far
// end's other texts and local failures on standard error.
//
// A result too large for one packet comes in pages and is written as each page arrives
// (PagedResultWriter), flushed page by page, so that memory stays one page whatever the result.
// The call is cancelled (the far end stops reading) once --max-rows rows are out, when the
// reader of the output goes away, and on an interruption; rows written before a failure stay.
//
// On a terminal, text longer than it goes through the pager: a result in one packet once it is
// whole, one in pages as it comes (leaving the pager cancels the call, as --max-rows does).
//
// Standard output is written by a thread of its own whenever a write could wait (OutputQueue),
// and a pager waited for off the event loop: this process may hold its machine's port and relay the answers of the
// machine's other processes, which a reader that stalls must not hold up. Past the queue's
// bound the call's pages are held back (TMyBDERemoteSQL::HoldPages) until the reader catches up.
#pragma once

#include "DataPacket.h"
#include "ExitStatus.h"
#include "OutputQueue.h"
#include "ResultFormat.h"
#include "SqlText.h"
#include "Terminal.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace remotesql {
class TMyBDERemoteSQL;
}

namespace remotesql::cli {

enum class Expanded { Off, On, Auto };

struct DisplayOptions {
    FormatOptions format;
    Expanded expanded = Expanded::Auto; // Auto: only when a row is wider than the terminal
    bool pager = true;                  // on a terminal, for text longer than it
    bool timing = false;                // the round trip of every statement, on standard error
    // --max-rows: only the first rows of a result set are written, and a paged result is
    // cancelled once they are out.
    std::optional<qint64> maxRows;
};

class StatementRunner
{
public:
    // How long output already received may still take to be written once interrupted.
    static constexpr int InterruptFlushMs = 500;

    explicit StatementRunner(DisplayOptions options);
    ~StatementRunner();

    DisplayOptions &options() { return m_options; }

    // Runs one statement on `host` and shows its answer. `where` leads the far end's error text
    // ("FILE:LINE: "). Returns Done, RemoteMessage, LocalFailure, Interrupted or OutputClosed.
    int run(const QString &host, const QString &sql, const QString &where = {});
    // Runs statements on `host` as one batch, in one transaction, all or nothing, and shows
    // each statement's answer in turn, its errors led by "LABEL:LINE: "; a statement that
    // failed rolls the whole back, which is said. Returns as run() does.
    int runBatch(const QString &host, const QList<ScriptStatement> &statements, const QString &label);

    // Runs a query and hands its result set back without showing it; nullopt with *error set
    // (the far end's text, or a local failure) otherwise.
    std::optional<DataTable> query(const QString &host, const QString &sql, QString *error);

    // Ends the running call at once (it fails as interrupted) and asks its destination to
    // stop the statement. Safe from a queued signal.
    void interrupt();
    bool interrupted() const { return m_interrupted; }
    void clearInterrupt() { m_interrupted = false; }

    // Writes text to standard output after what is queued, through the pager when `mayPage`
    // (see showText), with the event loop running until it is out; returns 0 or the errno of
    // the write that failed. An interruption ends the wait.
    int show(const QString &text, bool mayPage);
    // Waits until what is queued for standard output is written (interrupted: for
    // InterruptFlushMs at the most); returns the errno of a write that failed, or 0.
    int flush();

private:
    struct Answer {
        bool isText = false;
        QString text;
        QByteArray packet;
        bool paged = false; // the rows came through the page handler
        // Where the far end's database found the error `text` tells of, when it said (the
        // statement's UTF-8 bytes before the place).
        std::optional<qint64> errorOffset;
    };
    // Hears each page of a paged result; returns false when no more pages are wanted (the call
    // is then cancelled, and the cancellation is no failure).
    using PageSink = std::function<bool(const QByteArray &packet, bool last)>;
    // The answer to one call; nullopt with *error set when the call failed locally.
    std::optional<Answer> call(const QString &host, const QString &sql, QString *error, qint64 *elapsedNs,
                               const PageSink &pages);
    int written(int error);
    // Shows an answer that came whole: rows affected on standard output, another text on
    // standard error (RemoteMessage), a result set as the options say.
    // `statement`: what ran, to point at the place an error names in it.
    int showAnswer(const Answer &answer, const QString &where, QStringView statement = {});
    // Shows a result set that came in one packet.
    int showPacket(const QByteArray &packet, const QString &where);

    // A result that comes in pages, on a terminal: its first lines are held until they fill the
    // terminal (a result that ends before is shown as any text), then they and every later
    // line go through a pager as they come. The text held is bounded by the terminal's lines
    // and one page.
    enum class Paging { Off, Deciding, Paged };
    void startPaging();
    // Queues a result's text for standard output, or for the pager.
    void pushResult(const QString &text);
    // The end of a result in pages (`whole`: a table shown at its end); Done or a failure.
    int endPaging(const QString &end, bool whole);
    // A result in pages ends early: what was held goes out unpaged; a pager gets what was queued
    // for it and is waited for.
    void stopPaging();
    // Waits for the pager to take what was queued and for the person to leave it; then standard
    // output is written again. Done, or the failure of a write to the pager.
    int closePager();
    // The person left the pager (or it ended): the rest of the result is not wanted.
    bool pagerLeft() const;

    DisplayOptions m_options;
    OutputQueue m_output;
    bool m_interrupted = false;
    bool m_stopping = false; // the running call is cancelled because its pages are no longer wanted
    QPointer<TMyBDERemoteSQL> m_channel; // once the first call has made it
    Paging m_paging = Paging::Off;
    QString m_heldText;
    int m_terminalRows = 0;
    std::unique_ptr<Pager> m_pager; // while a result goes through it: m_output writes to it
};

} // namespace remotesql::cli
