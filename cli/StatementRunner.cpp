#include "StatementRunner.h"

#include "Output.h"
#include "ReadableText.h"
#include "StatementPosition.h"
#include "Terminal.h"

#include "BDERemoteSQLS.h"
#include "ClientDataSet.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace remotesql::cli {

StatementRunner::StatementRunner(DisplayOptions options) : m_options(std::move(options)), m_output(STDOUT_FILENO)
{
    // The reader caught up: the pages held back for it come again.
    m_output.setRelieved([this] {
        // The reader went away: the call ends now (and its far end is asked to stop), not when
        // the next page would have found out.
        if (m_output.error() != 0) {
            // Leaving the pager is no failure: the rest is not wanted, as past --max-rows.
            if (pagerLeft())
                m_stopping = true;
            if (m_channel)
                m_channel->CancelCalls();
            return;
        }
        if (m_channel && m_channel->pagesHeld() && !m_output.congested())
            m_channel->HoldPages(false);
    });
}

StatementRunner::~StatementRunner()
{
    // Interrupted, what is still queued for a reader that may never read is dropped.
    if (m_interrupted)
        m_output.abandon();
}

int StatementRunner::flush()
{
    if (!m_interrupted)
        return m_output.drain([this] { return m_interrupted; });
    // Interrupted: what was received is still written if the reader takes it within a moment;
    // a reader that does not is not waited for.
    QDeadlineTimer deadline(InterruptFlushMs);
    QTimer wake;
    QObject::connect(&wake, &QTimer::timeout, [this] { m_output.wake(); });
    wake.start(InterruptFlushMs);
    return m_output.drain([&deadline] { return deadline.hasExpired(); });
}

int StatementRunner::show(const QString &text, bool mayPage)
{
    const auto stop = [this] { return m_interrupted; };
    if (const int error = m_output.drain(stop); error != 0 || m_interrupted)
        return error;
    // Only a terminal pages: elsewhere the text takes the writer's thread like any other
    // output, and no thread of its own is started for it.
    if (!mayPage || !outputTerminal()) {
        m_output.push(text.toUtf8());
        return m_output.drain(stop);
    }
    return runWhileServing([&text] { return showText(text, true); });
}

void StatementRunner::interrupt()
{
    m_interrupted = true;
    m_output.wake();
    // The running call ends at once, and its destination is asked to stop the statement.
    if (TMyBDERemoteSQL *channel = m_channel)
        channel->CancelCalls();
}

std::optional<StatementRunner::Answer> StatementRunner::call(const QString &host, const QString &sql,
                                                             QString *error, qint64 *elapsedNs,
                                                             const PageSink &pages)
{
    std::optional<Answer> answer;
    bool paged = false;
    m_stopping = false;
    QElapsedTimer clock;
    clock.start();
    TMyBDERemoteSQL *channel = nullptr;
    // Alive while this call runs: what it queued for itself does nothing once it is over.
    const auto running = std::make_shared<const bool>(true);
    const auto unhook = [&channel] {
        if (channel) {
            channel->setAfterReceiveResult({});
            channel->setAfterReceivePage({});
            channel->HoldPages(false);
        }
    };
    try {
        channel = RemoteSQL();
        m_channel = channel;
        // The answer is only taken here; it is shown once the call is over, so that the time
        // measured is the round trip alone.
        channel->setAfterReceiveResult([&answer, channel](QObject *, QIODevice &data, const QString &text) {
            Answer a;
            a.isText = data.size() == 0;
            if (a.isText) {
                a.text = text;
                if (const std::optional<quint32> at = channel->ResultErrorOffset())
                    a.errorOffset = *at;
            } else {
                a.packet = data.readAll();
            }
            answer = std::move(a);
        });
        // Pages cannot wait for the end: each is written as it comes.
        channel->setAfterReceivePage([this, &pages, &paged, target = QPointer<TMyBDERemoteSQL>(channel),
                                      running = std::weak_ptr<const bool>(running)](
                                             QObject *, QIODevice &data, quint32, bool last) {
            paged = true;
            if (m_stopping)
                return; // a page already on its way when the call was cancelled
            if (!pages(data.readAll(), last) && !last) {
                m_stopping = true;
                // Not from inside the channel's delivery: once it has returned, from the loop;
                // and only while this call runs: the call may end first (its loop may leave
                // with this still queued), and the next statement's call is not this one's.
                QMetaObject::invokeMethod(
                        target, [target, running] {
                            if (target && !running.expired())
                                target->CancelCalls();
                        },
                        Qt::QueuedConnection);
            }
        });
        channel->ExecuteRemoteSQL(host, sql);
        unhook();
    } catch (const RemoteError &e) {
        // The far end's own text ended the rows (a database error in the middle of them): the
        // rows written stay, and the text is its answer.
        unhook();
        Answer a;
        a.paged = true;
        a.isText = true;
        a.text = e.message();
        *elapsedNs = clock.nsecsElapsed();
        return a;
    } catch (const Error &e) {
        unhook();
        if (!m_stopping || m_interrupted) {
            *error = m_interrupted ? QStringLiteral("interrupted") : e.message();
            return std::nullopt;
        }
        // Cancelled here, because no more pages were wanted: the result ends where it was cut.
    }
    *elapsedNs = clock.nsecsElapsed();
    if (paged) {
        Answer a;
        a.paged = true;
        return a;
    }
    if (!answer)
        *error = QStringLiteral("no answer was delivered");
    return answer;
}

int StatementRunner::written(int error)
{
    if (error == 0)
        return Done;
    if (error == EPIPE)
        return OutputClosed;
    writeText(stderr, QStringLiteral("remotesql: cannot write standard output: %1\n")
                              .arg(QString::fromLocal8Bit(std::strerror(error))));
    return LocalFailure;
}

bool StatementRunner::pagerLeft() const
{
    return m_pager && m_output.error() == EPIPE;
}

void StatementRunner::startPaging()
{
    m_paging = Paging::Off;
    m_heldText.clear();
    if (!m_options.pager || pagerCommand().isEmpty())
        return;
    if (const std::optional<TerminalSize> terminal = outputTerminal()) {
        m_paging = Paging::Deciding;
        m_terminalRows = terminal->rows;
    }
}

void StatementRunner::pushResult(const QString &text)
{
    if (m_paging == Paging::Deciding) {
        m_heldText += text;
        if (m_heldText.count(QLatin1Char('\n')) < m_terminalRows)
            return;
        m_paging = Paging::Off;
        // The queue moves to the pager only with nothing of it left to write (what came before
        // this result went out when it was shown).
        if (m_output.setFd(STDOUT_FILENO)) {
            if (std::unique_ptr<Pager> pager = Pager::start(); pager && m_output.setFd(pager->fd())) {
                m_pager = std::move(pager);
                m_paging = Paging::Paged;
            }
        }
        m_output.push(std::exchange(m_heldText, {}).toUtf8());
        return;
    }
    m_output.push(text.toUtf8());
}

int StatementRunner::endPaging(const QString &end, bool whole)
{
    switch (std::exchange(m_paging, Paging::Off)) {
    case Paging::Deciding:
        // It ended within the terminal's lines, or nearly: shown as any text.
        return written(show(std::exchange(m_heldText, {}) + end, m_options.pager));
    case Paging::Paged:
        if (!pagerLeft())
            m_output.push(end.toUtf8());
        return closePager();
    case Paging::Off:
        break;
    }
    return written(show(end, whole && m_options.pager));
}

void StatementRunner::stopPaging()
{
    if (std::exchange(m_paging, Paging::Off) == Paging::Deciding)
        m_output.push(std::exchange(m_heldText, {}).toUtf8());
    closePager();
}

int StatementRunner::closePager()
{
    m_paging = Paging::Off;
    if (!m_pager)
        return Done;
    // All of it reaches the pager before its pipe is closed: once drained, no write to the pipe
    // is under way (the queue's thread never writes to a descriptor that was closed).
    m_output.drain();
    const int error = m_output.error();
    runWhileServing([this] { return m_pager->close(); });
    m_pager.reset();
    m_output.setFd(STDOUT_FILENO);
    return error == EPIPE ? Done : written(error);
}

int StatementRunner::showPacket(const QByteArray &packet, const QString &where)
{
    Result<DataTable> decoded = decodePacket(packet);
    if (!decoded) {
        writeText(stderr, QStringLiteral("remotesql: %1%2\n").arg(where, decoded.errorString()));
        return LocalFailure;
    }
    DataTable table = std::move(decoded).value();
    const FormatOptions &format = m_options.format;
    bool cut = false;
    if (m_options.maxRows && table.rows.size() > *m_options.maxRows) {
        table.rows.resize(qsizetype(*m_options.maxRows));
        cut = true;
    }
    FormatOptions shown = format;
    shown.expanded = format.format == Format::Table && m_options.expanded == Expanded::On;
    QString text = formatTable(table, shown);
    if (format.format == Format::Table && m_options.expanded == Expanded::Auto) {
        const std::optional<TerminalSize> terminal = outputTerminal();
        if (terminal && widestLine(text) > terminal->columns) {
            shown.expanded = true;
            text = formatTable(table, shown);
        }
    }
    const int status = written(show(text, m_options.pager));
    if (cut && status == Done)
        writeText(stderr, QStringLiteral("remotesql: %1stopped after %2 rows (--max-rows)\n").arg(where).arg(*m_options.maxRows));
    return status;
}

int StatementRunner::run(const QString &host, const QString &sql, const QString &where)
{
    const FormatOptions &format = m_options.format;
    // A paged result, written page by page as it comes.
    std::optional<PagedResultWriter> writer;
    int pageStatus = Done;
    QString pageError;
    const PageSink pages = [&](const QByteArray &packet, bool last) {
        if (!writer) {
            FormatOptions shown = format;
            shown.expanded = format.format == Format::Table && m_options.expanded == Expanded::On;
            std::optional<int> columns;
            if (format.format == Format::Table && m_options.expanded == Expanded::Auto) {
                if (const std::optional<TerminalSize> terminal = outputTerminal())
                    columns = terminal->columns;
            }
            writer.emplace(shown, m_options.maxRows, columns);
        }
        const Result<DataTable> table = decodePacket(packet);
        const Result<QString> text = table ? writer->page(table.value()) : Result<QString>::failure(table.errorString());
        if (!text) {
            // Told once the rows before it are out (and a pager showing them is left).
            pageError = QStringLiteral("remotesql: %1%2\n").arg(where, text.errorString());
            pageStatus = LocalFailure;
            return false;
        }
        // The writer may hold a table back; whatever it gives goes out now, so that a reader
        // sees every page as it comes. A reader that does not keep up holds the next pages
        // back (the call waits, the event loop goes on).
        if (const int error = m_output.error(); error != 0) {
            if (!pagerLeft())
                pageStatus = written(error);
            return false;
        }
        if (!text->isEmpty()) {
            pushResult(text.value());
            if (m_output.congested() && m_channel)
                m_channel->HoldPages(true);
        }
        return !writer->full() || last;
    };

    QString error;
    qint64 elapsedNs = 0;
    startPaging();
    const std::optional<Answer> answer = call(host, sql, &error, &elapsedNs, pages);
    // Before a pager is waited for, which empties the queue.
    const bool stalled = m_output.congested();
    if (!answer || (answer->paged && pageStatus != Done))
        stopPaging();
    if (!answer) {
        // The rows written before the failure stay (and go out before the failure is told);
        // the statement is reported as failed.
        if (const int e = flush(); e == EPIPE)
            return OutputClosed;
        // The channel's text as a person reads it (in the user's language), then why it came.
        QString shown = readableText(error);
        if (stalled && !m_interrupted)
            shown += QStringLiteral(" (standard output was not being read)");
        writeText(stderr, QStringLiteral("remotesql: %1%2\n").arg(where, shown));
        return m_interrupted ? Interrupted : LocalFailure;
    }
    int status = Done;
    if (answer->paged) {
        if (pageStatus != Done) {
            // The rows before the page that ended it go out first.
            if (pageStatus != OutputClosed)
                show(QString(), false);
            writeText(stderr, pageError);
            return pageStatus;
        }
        // A table that fitted the writer's buffer is shown whole, through the pager as any.
        const bool whole = writer && writer->holding();
        const QString end = writer ? writer->finish() : QString();
        status = endPaging(end, whole);
        if (m_interrupted)
            return Interrupted;
        if (answer->isText) {
            writeText(stderr, where + readableText(answer->text) + QLatin1Char('\n'));
            if (status == Done)
                status = RemoteMessage;
        }
        if (status == Done && writer && m_options.maxRows && writer->full() && (writer->cut() || m_stopping))
            writeText(stderr, QStringLiteral("remotesql: %1stopped after %2 rows (--max-rows)\n").arg(where).arg(writer->rows()));
    } else {
        status = showAnswer(*answer, where, sql);
        if (status == LocalFailure)
            return status;
    }
    if (m_options.timing)
        writeText(stderr, QStringLiteral("Time: %1 ms\n").arg(double(elapsedNs) / 1e6, 0, 'f', 3));
    return status;
}

int StatementRunner::showAnswer(const Answer &answer, const QString &where, QStringView statement)
{
    if (!answer.isText)
        return showPacket(answer.packet, where);
    if (const std::optional<qint64> rows = rowsAffected(answer.text)) {
        const bool json = m_options.format.format == Format::Json || m_options.format.format == Format::Ndjson;
        return written(show(json ? formatRowsAffected(*rows) : readableText(answer.text) + QLatin1Char('\n'), false));
    }
    writeText(stderr, where + readableText(answer.text) + QLatin1Char('\n'));
    // Under the error, where the database says it is, as psql shows it: the place the far end
    // sent with it, else what its text names.
    const std::optional<qint64> at = answer.errorOffset ? answer.errorOffset : errorOffsetFromText(statement, answer.text);
    if (at)
        writeText(stderr, positionLines(statement, *at));
    return RemoteMessage;
}

int StatementRunner::runBatch(const QString &host, const QList<ScriptStatement> &statements, const QString &label)
{
    // Where a statement stands: its line in the script, else its place in the batch.
    const auto where = [&](qsizetype i) {
        return statements.at(i).line > 0 ? QStringLiteral("%1:%2: ").arg(label).arg(statements.at(i).line)
                                         : QStringLiteral("statement %1 of %2: ").arg(i + 1).arg(label);
    };
    QStringList texts;
    for (const ScriptStatement &s : statements)
        texts << s.text;
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<RemoteCall> call;
    try {
        TMyBDERemoteSQL *channel = RemoteSQL();
        m_channel = channel;
        call.reset(channel->StartRemoteBatch(host, texts));
    } catch (const Error &e) {
        writeText(stderr, QStringLiteral("remotesql: %1\n").arg(readableText(e.message())));
        return LocalFailure;
    }
    if (!call->isFinished()) {
        QEventLoop loop;
        QObject::connect(call.get(), &RemoteCall::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const qint64 elapsedNs = clock.nsecsElapsed();
    int status = Done;
    if (call->state() != RemoteCall::State::Answered) {
        const QString error = m_interrupted ? QStringLiteral("interrupted") : call->errorString();
        // Once the batch was there, only the far end knows whether it committed just before the
        // end (it rolls back what still runs when its requester stops waiting).
        const QString outcome = call->delivered()
                ? QStringLiteral("a transaction is all or nothing: whether it was committed before the end is not "
                                 "known here")
                : QStringLiteral("nothing of it was sent");
        writeText(stderr, QStringLiteral("remotesql: %1: %2 (%3)\n").arg(label, readableText(error), outcome));
        return m_interrupted ? Interrupted : LocalFailure;
    }
    const std::optional<BatchAnswer> batch = call->batchAnswer();
    if (!batch) {
        // A text instead of the batch's answer: nothing of it was applied.
        const QString text = readableText(call->text());
        writeText(stderr, QStringLiteral("%1: %2\n").arg(label, text));
        if (!text.contains(QLatin1String("nothing of the batch was applied")))
            writeText(stderr, QStringLiteral("remotesql exec: nothing of the batch was applied\n"));
        return RemoteMessage;
    }
    if (batch->committed ? batch->answers.size() != statements.size() : batch->failed > statements.size()) {
        writeText(stderr, QStringLiteral("remotesql: %1: the other machine's answer holds %2 answers for %3 statements\n")
                                  .arg(label)
                                  .arg(batch->answers.size())
                                  .arg(statements.size()));
        return LocalFailure;
    }
    for (qsizetype i = 0; i < batch->answers.size() && i < statements.size(); ++i) {
        const BatchItem &item = batch->answers.at(i);
        Answer a;
        a.isText = item.kind == rkTextResult;
        if (a.isText)
            a.text = joinLines(loadLines(item.payload));
        else
            a.packet = item.payload;
        const int s = showAnswer(a, where(i), statements.at(i).text);
        if (s == OutputClosed || s == LocalFailure)
            return s;
        if (s != Done && status == Done)
            status = s;
    }
    if (!batch->committed) {
        const qsizetype failed = std::clamp<qsizetype>(batch->failed, 1, statements.size()) - 1;
        const QString at = where(failed).chopped(2);
        writeText(stderr, QStringLiteral("remotesql exec: the transaction was rolled back at %1; none of its "
                                         "statements was applied\n")
                                  .arg(at));
        status = RemoteMessage;
    }
    if (m_options.timing)
        writeText(stderr, QStringLiteral("Time: %1 ms\n").arg(double(elapsedNs) / 1e6, 0, 'f', 3));
    if (const int e = flush(); e != 0)
        return written(e);
    return status;
}

std::optional<DataTable> StatementRunner::query(const QString &host, const QString &sql, QString *error)
{
    // A paged result is gathered whole here, within the requester's window.
    TClientDataSet gathered;
    QString pageError;
    const PageSink pages = [&](const QByteArray &packet, bool) {
        if (m_channel)
            gathered.setMaxBytes(m_channel->settings().maxResultBytes);
        const Status s = gathered.AppendFromBytes(packet);
        if (!s)
            pageError = s.errorString();
        return s.ok();
    };
    qint64 elapsedNs = 0;
    const std::optional<Answer> answer = call(host, sql, error, &elapsedNs, pages);
    if (!answer)
        return std::nullopt;
    if (answer->paged) {
        if (!pageError.isEmpty() || answer->isText) {
            *error = pageError.isEmpty() ? readableText(answer->text) : pageError;
            return std::nullopt;
        }
        return gathered.table();
    }
    if (answer->isText) {
        *error = readableText(answer->text);
        return std::nullopt;
    }
    Result<DataTable> table = decodePacket(answer->packet);
    if (!table) {
        *error = table.errorString();
        return std::nullopt;
    }
    return std::move(table).value();
}

} // namespace remotesql::cli
