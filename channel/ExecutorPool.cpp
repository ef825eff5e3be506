#include "ExecutorPool.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>

#include <csignal>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcSql)

namespace remotesql {

namespace {
// Whether an answer is the statement's own (its rows or its count), rather than what its
// interruption left: a cancel, a stop, a killed worker, or an error (the interrupt's, as far as
// can be told).
bool ranToItsEnd(const Executor::Answer &answer)
{
    if (answer.kind == rkDataResult)
        return true;
    for (const char *cut : {"cancelled", "worker ended", "stopped", "error"}) {
        if (answer.outcome.startsWith(QLatin1String(cut)))
            return false;
    }
    return true;
}
} // namespace

namespace {
const QElapsedTimer &executorClock()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock;
}
} // namespace

qint64 executorNowMs()
{
    return executorClock().elapsed();
}

qint64 executorNowNs()
{
    return executorClock().nsecsElapsed();
}

void PoolWorker::take(const Executor::Request &request, bool timedFromNow)
{
    // Taken and marked running in one step: a cancel, a time-out or the end finds it.
    busy = true;
    source = request.source;
    handle = request.handle;
    this->request = request.request;
    startedMs = timedFromNow ? executorNowMs() : -1;
    timedOut = false;
    cancelled = false;
    preempted = false;
    batchDeadline = request.batch ? request.deadline : QDeadlineTimer(QDeadlineTimer::Forever);
    requesterGone = false;
    interruptAsked = false;
    credits = 0;
}

void PoolWorker::interrupt()
{
    interruptAsked = true;
    if (live)
        live->interrupt();
    if (pid > 0)
        ::kill(pid, SIGUSR1);
    nudge();
}

void PoolWorker::nudge()
{
    if (wake.valid()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
    if (poke)
        poke();
}

bool PoolWorker::conclude(Executor::Answer &answer, int statementTimeoutMs, bool executorGoing)
{
    pid = -1;
    // Stopped by us: the requester learns why, unless the statement had come to its end
    // meanwhile (its changes are then made, and its answer says so).
    const bool stopped = !ranToItsEnd(answer);
    if (timedOut && stopped)
        answer = {rkTextResult, Executor::statementTimeoutText(statementTimeoutMs).toUtf8(),
                  QStringLiteral("cancelled after %1 ms").arg(statementTimeoutMs), answer.paged};
    else if (requesterGone && stopped)
        answer = {rkTextResult, Executor::batchAbandonedText().toUtf8(),
                  QStringLiteral("rolled back: its requester stopped waiting"), answer.paged};
    else if (preempted && stopped)
        answer = {rkTextResult, Executor::preemptedText(executorNowMs() - startedMs).toUtf8(),
                  QStringLiteral("stopped: busy"), answer.paged};
    busy = false;
    startedMs = -1;
    return !cancelled && !executorGoing;
}

int ExecutorPool::runningFrom(const QHostAddress &source) const
{
    return int(std::count_if(workers.begin(), workers.end(),
                             [&](const auto &w) { return w->busy && w->source == source; }));
}

ExecutorPool::Source *ExecutorPool::find(const QHostAddress &source)
{
    const auto it = std::find_if(sources.begin(), sources.end(), [&](const Source &s) { return s.address == source; });
    return it == sources.end() ? nullptr : &*it;
}

int ExecutorPool::loadOf(const QHostAddress &source)
{
    const Source *s = find(source);
    return runningFrom(source) + (s ? int(s->jobs.size()) : 0);
}

std::optional<ExecutorPool::Job> ExecutorPool::take()
{
    // Nobody waits for these any more.
    for (Source &s : sources) {
        for (auto it = s.jobs.begin(); it != s.jobs.end();) {
            if (it->request.deadline.hasExpired()) {
                qCInfo(lcSql).noquote() << "dropped a statement of" << it->request.source.toString()
                                        << "whose requester stopped waiting before it could run";
                it = s.jobs.erase(it);
                --queuedCount;
            } else {
                ++it;
            }
        }
    }
    std::erase_if(sources, [](const Source &s) { return s.jobs.empty(); });
    // The urgent first (the oldest of them), then the sources in turn.
    auto chosen = sources.end();
    for (auto it = sources.begin(); it != sources.end(); ++it) {
        if (isUrgent(*it) && (chosen == sources.end() || it->jobs.front().sequence < chosen->jobs.front().sequence))
            chosen = it;
    }
    if (chosen == sources.end()) {
        chosen = std::find_if(sources.begin(), sources.end(),
                              [&](const Source &s) { return runningFrom(s.address) < share; });
    }
    if (chosen == sources.end())
        return std::nullopt;
    Job job = std::move(chosen->jobs.front());
    chosen->jobs.pop_front();
    --queuedCount;
    // Its turn is over: to the back of the round.
    Source rest = std::move(*chosen);
    sources.erase(chosen);
    if (!rest.jobs.empty())
        sources.push_back(std::move(rest));
    return job;
}

bool ExecutorPool::isUrgent(const Source &source) const
{
    // Came to a source with nothing, and it still has nothing else: a source whose second
    // statement followed its first is not light, however early the first came.
    return source.jobs.size() == 1 && source.jobs.front().urgent && runningFrom(source.address) == 0;
}

bool ExecutorPool::remove(const QHostAddress &source, quint32 handle, quint16 request)
{
    Source *s = find(source);
    if (!s)
        return false;
    const auto it = std::find_if(s->jobs.begin(), s->jobs.end(), [&](const Job &j) {
        return j.request.handle == handle && j.request.request == request;
    });
    if (it == s->jobs.end())
        return false;
    s->jobs.erase(it);
    --queuedCount;
    if (s->jobs.empty())
        std::erase_if(sources, [](const Source &x) { return x.jobs.empty(); });
    return true;
}

bool ExecutorPool::preemptFor(qint64 nowMs)
{
    if (std::any_of(workers.begin(), workers.end(), [](const auto &w) { return !w->busy; }))
        return false; // a free worker takes it
    // Workers already making way serve the oldest urgent statements first.
    int makingWay = int(std::count_if(workers.begin(), workers.end(),
                                      [](const auto &w) { return w->busy && w->preempted; }));
    std::vector<Source *> urgent;
    for (Source &s : sources) {
        if (isUrgent(s) && !s.jobs.front().request.deadline.hasExpired())
            urgent.push_back(&s);
    }
    std::sort(urgent.begin(), urgent.end(),
              [](const Source *a, const Source *b) { return a->jobs.front().sequence < b->jobs.front().sequence; });
    for (Source *s : urgent) {
        if (makingWay-- > 0)
            continue;
        const int light = loadOf(s->address);
        std::shared_ptr<PoolWorker> victim;
        int heaviest = 0;
        for (const auto &w : workers) {
            if (!w->busy || w->interruptAsked || w->startedMs < 0 || nowMs - w->startedMs < Executor::MinRunBeforePreemptMs)
                continue;
            const int load = loadOf(w->source);
            if (load < 2 || load <= light)
                continue;
            if (load > heaviest || (load == heaviest && w->startedMs < victim->startedMs)) {
                victim = w;
                heaviest = load;
            }
        }
        if (!victim)
            return false; // none may go yet: the watch asks again
        qCInfo(lcSql).noquote() << "stopped a statement of" << victim->source.toString() << "after"
                                << nowMs - victim->startedMs << "ms for one of" << s->address.toString();
        victim->preempted = true;
        victim->interrupt();
        notLight(victim->source);
        return true;
    }
    return false;
}

void ExecutorPool::notLight(const QHostAddress &source)
{
    if (Source *s = find(source)) {
        for (Job &j : s->jobs)
            j.urgent = false;
    }
}


std::optional<ExecutorPool::Refusal> ExecutorPool::enqueue(Executor::Request request, Executor::Done done)
{
    std::optional<Refusal> refusal;
    const int load = loadOf(request.source);
    if (queuedCount >= size_t(Executor::MaxQueued)) {
        // Full: the newest waiting statement of the source that holds the most goes, unless
        // that is this one's own source (or one no heavier than it would be).
        Source *heaviest = nullptr;
        int most = 0;
        for (Source &s : sources) {
            const int l = loadOf(s.address);
            if (!heaviest || l > most || (l == most && s.jobs.back().sequence > heaviest->jobs.back().sequence)) {
                heaviest = &s;
                most = l;
            }
        }
        if (!heaviest || heaviest->address == request.source || most <= load + 1) {
            const int own = find(request.source) ? int(find(request.source)->jobs.size()) : 0;
            notLight(request.source);
            return Refusal{std::move(done), Executor::busyText(own > 0 ? own : int(Executor::MaxQueued), own > 0),
                           request.source, request.handle, request.request};
        }
        Job evicted = std::move(heaviest->jobs.back());
        heaviest->jobs.pop_back();
        --queuedCount;
        refusal = Refusal{std::move(evicted.done), Executor::busyText(int(heaviest->jobs.size()) + 1, true),
                          evicted.request.source, evicted.request.handle, evicted.request.request};
        notLight(heaviest->address);
        std::erase_if(sources, [](const Source &x) { return x.jobs.empty(); });
    }
    Job job{std::move(request), std::move(done), nextSequence++, load == 0};
    Source *source = find(job.request.source);
    if (!source) {
        sources.push_back(Source{job.request.source, {}});
        source = &sources.back();
    }
    source->jobs.push_back(std::move(job));
    ++queuedCount;
    preemptFor(executorNowMs());
    return refusal;
}

} // namespace remotesql
