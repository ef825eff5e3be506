#include "StatementRunner.h"

#include "Output.h"
#include "ReadableText.h"
#include "Terminal.h"

#include "BDERemoteSQLS.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstring>

namespace remotesql::cli {

void StatementRunner::interrupt()
{
    m_interrupted = true;
    // The running call ends at once, and its destination is asked to stop the statement.
    if (TMyBDERemoteSQL *channel = m_channel)
        channel->CancelCalls();
}

std::optional<StatementRunner::Answer> StatementRunner::call(const QString &host, const QString &sql,
                                                             QString *error, qint64 *elapsedNs)
{
    std::optional<Answer> answer;
    QElapsedTimer clock;
    clock.start();
    TMyBDERemoteSQL *channel = nullptr;
    try {
        channel = RemoteSQL();
        m_channel = channel;
        // The answer is only taken here; it is shown once the call is over, so that the time
        // measured is the round trip alone.
        channel->setAfterReceiveResult([&answer](QObject *, QIODevice &data, const QString &text) {
            Answer a;
            a.isText = data.size() == 0;
            if (a.isText)
                a.text = text;
            else
                a.packet = data.readAll();
            answer = std::move(a);
        });
        channel->ExecuteRemoteSQL(host, sql);
        channel->setAfterReceiveResult({});
    } catch (const Error &e) {
        if (channel)
            channel->setAfterReceiveResult({});
        *error = m_interrupted ? QStringLiteral("interrupted") : e.message();
        return std::nullopt;
    }
    *elapsedNs = clock.nsecsElapsed();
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

int StatementRunner::run(const QString &host, const QString &sql, const QString &where)
{
    QString error;
    qint64 elapsedNs = 0;
    const std::optional<Answer> answer = call(host, sql, &error, &elapsedNs);
    if (!answer) {
        writeText(stderr, QStringLiteral("remotesql: %1%2\n").arg(where, readableText(error)));
        return m_interrupted ? Interrupted : LocalFailure;
    }
    const FormatOptions &format = m_options.format;
    const bool json = format.format == Format::Json || format.format == Format::Ndjson;
    int status = Done;
    if (answer->isText) {
        if (const std::optional<qint64> rows = rowsAffected(answer->text)) {
            status = written(writeTextError(stdout, json ? formatRowsAffected(*rows)
                                                         : readableText(answer->text) + QLatin1Char('\n')));
        } else {
            writeText(stderr, where + readableText(answer->text) + QLatin1Char('\n'));
            status = RemoteMessage;
        }
    } else {
        const Result<DataTable> table = decodePacket(answer->packet);
        if (!table) {
            writeText(stderr, QStringLiteral("remotesql: %1%2\n").arg(where, table.errorString()));
            return LocalFailure;
        }
        FormatOptions shown = format;
        shown.expanded = format.format == Format::Table && m_options.expanded == Expanded::On;
        QString text = formatTable(table.value(), shown);
        if (format.format == Format::Table && m_options.expanded == Expanded::Auto) {
            const std::optional<TerminalSize> terminal = outputTerminal();
            if (terminal && widestLine(text) > terminal->columns) {
                shown.expanded = true;
                text = formatTable(table.value(), shown);
            }
        }
        status = written(showText(text, m_options.pager));
    }
    if (m_options.timing)
        writeText(stderr, QStringLiteral("Time: %1 ms\n").arg(double(elapsedNs) / 1e6, 0, 'f', 3));
    return status;
}

std::optional<DataTable> StatementRunner::query(const QString &host, const QString &sql, QString *error)
{
    qint64 elapsedNs = 0;
    const std::optional<Answer> answer = call(host, sql, error, &elapsedNs);
    if (!answer)
        return std::nullopt;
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
