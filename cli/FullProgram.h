// The commands that need the database layer or the line editor (serve, sample, the interactive
// shell) are in remotesql-full, beside remotesql. remotesql hands them over by replacing itself
// with it: the same process, terminal and descriptors, so `remotesql serve` stays what a user,
// a script and the service unit run, while `remotesql exec` starts without loading the SQL
// libraries or the line editor.
#pragma once

#include <QStringList>

namespace remotesql::cli {

// Runs remotesql-full with these arguments (the program's own first) in place of this process;
// returns only when it could not: the exit status, with the reason written to standard error.
int runFullProgram(const QStringList &args);

} // namespace remotesql::cli
