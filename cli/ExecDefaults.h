// What exec takes when its command line does not say: the environment (REMOTESQL_HOST,
// REMOTESQL_BIND, REMOTESQL_PORT, REMOTESQL_TIMEOUT), and below it the user's own file:
//
//   $REMOTESQL_CONFIG, else $XDG_CONFIG_HOME/remotesql/remotesql.conf
//   (else ~/.config/remotesql/remotesql.conf)
//
//   [exec]
//   host = db.example.lan        HOST when none is given (HOST:PORT and remotesql:// too)
//   port = 2267
//   timeout = 10000              milliseconds
//   format = csv                 table, csv, tsv, json or ndjson
//   key_file = ~/.config/remotesql/network.key
//
// The command line wins over the environment, which wins over the file; the file's key_file
// wins over channel.ini's. A key or section the file does not know is named in a warning.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace remotesql::cli {

struct ExecDefaults {
    QStringList options; // as options that go before the command line's, which then win
    QString host;        // REMOTESQL_HOST, else the file's host; empty: none
    QString keyFile;     // the file's key_file, for when neither --key-file nor REMOTESQL_KEY_FILE says
};

QString execConfigPath();
// Most the file may hold.
inline constexpr qint64 MaxExecConfigBytes = 65536;

// The defaults, or nullopt with *error naming the variable or the file and the bad value.
std::optional<ExecDefaults> execDefaults(QString *error);

// A host as the user may write it: remotesql://HOST[:PORT][/] is HOST[:PORT].
QString hostFromUrl(const QString &text);

} // namespace remotesql::cli
