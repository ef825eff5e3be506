<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW" sourcelanguage="en">
<context>
    <name>remotesql</name>
    <message numerus="yes">
        <source>SQL done: %n row(s) affected.</source>
        <translation>
            <numerusform>SQL 執行完成. 共有 %n 筆資料受影響.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>No answer from the other machine after %n second(s).</source>
        <translation>
            <numerusform>接收端經過 %n 秒仍無回應.</numerusform>
        </translation>
    </message>
    <message>
        <source>The data is larger than %1 bytes.</source>
        <translation>傳送之資料大小超過 %1 bytes</translation>
    </message>
    <message>
        <source>The destination (%1) cannot be this machine (%2).</source>
        <translation>接收端( IP = %1 )不能是本機 ( IP = %2 ).</translation>
    </message>
    <message>
        <source>Shared memory %1 could not be used.</source>
        <translation>存取共用記憶體空間 %1 時, 發生錯誤</translation>
    </message>
    <message>
        <source>%1 port %2 cannot be reached: %3</source>
        <translation>無法連到 %1 的埠 %2: %3</translation>
    </message>
    <message numerus="yes">
        <source>The result is larger than the window of %1 MiB: %n row(s) taken. Raise it with --max-result-mb or REMOTESQL_MAX_RESULT_MB, or narrow the statement.</source>
        <translation>
            <numerusform>查詢結果超過 %1 MiB 的視窗上限, 已取得 %n 筆資料. 請以 --max-result-mb 或 REMOTESQL_MAX_RESULT_MB 調整上限, 或縮小查詢範圍.</numerusform>
        </translation>
    </message>
</context>
</TS>
