// Turns SIGINT and SIGTERM into a Qt signal on the thread's event loop, so that a program ends
// through its ordinary shutdown (destructors run, the serving port is handed over).
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace remotesql {

class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    // Only one watcher may exist per process.
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

Q_SIGNALS:
    void terminationRequested(int signal);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace remotesql
