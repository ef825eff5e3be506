// Runs statements on another machine for the command line, one call at a time, and shows each
// answer as the options say: a result set formatted on standard output (paged and expanded on
// a terminal when it does not fit), rows affected as a person reads them (or as JSON), the far
// end's other texts and local failures on standard error.
#pragma once

#include "DataPacket.h"
#include "ExitStatus.h"
#include "ResultFormat.h"

#include <QPointer>
#include <QString>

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
};

class StatementRunner
{
public:
    explicit StatementRunner(DisplayOptions options) : m_options(std::move(options)) { }

    DisplayOptions &options() { return m_options; }

    // Runs one statement on `host` and shows its answer. `where` leads the far end's error text
    // ("FILE:LINE: "). Returns Done, RemoteMessage, LocalFailure, Interrupted or OutputClosed.
    int run(const QString &host, const QString &sql, const QString &where = {});

    // Runs a query and hands its result set back without showing it; nullopt with *error set
    // (the far end's text, or a local failure) otherwise.
    std::optional<DataTable> query(const QString &host, const QString &sql, QString *error);

    // Ends the running call at once (it fails as interrupted) and asks its destination to
    // stop the statement. Safe from a queued signal.
    void interrupt();
    bool interrupted() const { return m_interrupted; }
    void clearInterrupt() { m_interrupted = false; }

private:
    struct Answer {
        bool isText = false;
        QString text;
        QByteArray packet;
    };
    // The answer to one call; nullopt with *error set when the call failed locally.
    std::optional<Answer> call(const QString &host, const QString &sql, QString *error, qint64 *elapsedNs);
    int written(int error);

    DisplayOptions m_options;
    bool m_interrupted = false;
    QPointer<TMyBDERemoteSQL> m_channel; // once the first call has made it
};

} // namespace remotesql::cli
