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
</context>
</TS>
