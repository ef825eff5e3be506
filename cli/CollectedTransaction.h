// The shell's transaction of several statements: between begin and commit, statements are kept
// here and sent at commit as one batch (the far end runs each request in a transaction of its
// own, so a transaction of several statements travels whole). Decides what each statement typed
// means to it; holds nothing else. Bounded by batch::MaxStatements.
#pragma once

#include "SqlText.h"

#include <QList>
#include <QString>

#include <optional>

namespace remotesql::cli {

class CollectedTransaction
{
public:
    struct Step {
        // Taken here (begun, kept, dropped or refused): nothing runs now. Otherwise the
        // statement runs on its own, or, when `commit` holds statements, they go as one batch.
        bool taken = false;
        QList<ScriptStatement> commit;
        QString notice; // for the terminal
        QString refusal; // for standard error
    };

    // `typed`: from the prompt, where a line number tells nothing (the statement's place in the
    // batch does); else from a file.
    Step take(const ScriptStatement &statement, bool typed);
    bool open() const { return m_statements.has_value(); }
    qsizetype size() const { return m_statements ? m_statements->size() : 0; }

private:
    std::optional<QList<ScriptStatement>> m_statements;
};

} // namespace remotesql::cli
