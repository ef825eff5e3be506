<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>remotesql</name>
    <message numerus="yes">
        <source>SQL done: %n row(s) affected.</source>
        <translation>
            <numerusform>SQL done: %n row affected.</numerusform>
            <numerusform>SQL done: %n rows affected.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>No answer from the other machine after %n second(s).</source>
        <translation>
            <numerusform>No answer from the other machine after %n second.</numerusform>
            <numerusform>No answer from the other machine after %n seconds.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>The result is larger than the window of %1 MiB: %n row(s) taken. Raise it with --max-result-mb or REMOTESQL_MAX_RESULT_MB, or narrow the statement.</source>
        <translation>
            <numerusform>The result is larger than the window of %1 MiB: %n row taken. Raise it with --max-result-mb or REMOTESQL_MAX_RESULT_MB, or narrow the statement.</numerusform>
            <numerusform>The result is larger than the window of %1 MiB: %n rows taken. Raise it with --max-result-mb or REMOTESQL_MAX_RESULT_MB, or narrow the statement.</numerusform>
        </translation>
    </message>
</context>
</TS>
