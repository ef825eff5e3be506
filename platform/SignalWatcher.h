// Turns SIGINT, SIGTERM, SIGHUP and SIGQUIT into a Qt signal on the thread's event loop, so
// that a program ends through its ordinary shutdown (destructors run, the serving port is
// handed over). SIGPIPE is ignored while a watcher lives: a write to a closed pipe fails with
// EPIPE instead, and the program ends in order on that.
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
