#include "thread_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include <pthread.h>
#if defined(__linux__)
#include <sched.h>
#endif

namespace tarnis::common {

int usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

int configured_threads() {
    constexpr long kMost = 256;
    if (const char *text = std::getenv("TARNIS_THREADS"); text && *text) {
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && v >= 1) return static_cast<int>(std::min(v, kMost));
    }
    return usable_cores();
}

ThreadPool *ModulePool::get() {
    if (ThreadPool *p = pool_.load(std::memory_order_acquire)) return p;
    ThreadPool *made = new (std::nothrow) ThreadPool();
    ThreadPool *seen = nullptr;
    if (made && !pool_.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) {
        delete made;  // another thread made one first (a new pool has no threads yet)
        return seen;
    }
    return made;
}

void ModulePool::stop() { delete pool_.exchange(nullptr, std::memory_order_acq_rel); }

namespace {

// Every pool of the process, for the at-fork handlers (a mutex of constant initialisation, so
// that it is there before any pool).
std::mutex g_pools_mu;
ThreadPool *g_pools = nullptr;
bool g_handlers_set = false;

}  // namespace

ThreadPool::ThreadPool() {
    std::lock_guard<std::mutex> lock(g_pools_mu);
    if (!g_handlers_set)
        g_handlers_set = pthread_atfork(&ThreadPool::before_fork, &ThreadPool::after_fork_parent,
                                        &ThreadPool::after_fork_child) == 0;
    next_pool_ = g_pools;
    if (g_pools) g_pools->prev_ = this;
    g_pools = this;
}

ThreadPool::~ThreadPool() {
    stop();
    std::lock_guard<std::mutex> lock(g_pools_mu);
    if (prev_) prev_->next_pool_ = next_pool_;
    else g_pools = next_pool_;
    if (next_pool_) next_pool_->prev_ = prev_;
}

// Before fork(): every pool's locks, a job in progress on another thread first run to its end, so
// that the child finds no lock held by a thread it does not have and no job half done. Locks are
// taken in the order run_erased takes them (call_, then mu_).
void ThreadPool::before_fork() {
    g_pools_mu.lock();
    for (ThreadPool *p = g_pools; p; p = p->next_pool_) {
        p->call_.lock();
        p->mu_.lock();
    }
}

void ThreadPool::after_fork_parent() {
    for (ThreadPool *p = g_pools; p; p = p->next_pool_) {
        p->mu_.unlock();
        p->call_.unlock();
    }
    g_pools_mu.unlock();
}

void ThreadPool::after_fork_child() {
    for (ThreadPool *p = g_pools; p; p = p->next_pool_) p->reset_in_child();
    new (&g_pools_mu) std::mutex();
}

// The child has only the thread that forked. The parent's threads' handles are let go unjoined
// (their storage reused, never destroyed: destroying a handle that was never joined ends the
// process); the locks and wake-ups are made anew rather than unlocked, since the parent's
// helpers still count as waiters of the copied wake-ups and would never leave them.
void ThreadPool::reset_in_child() {
    for (std::thread &t : threads_) new (&t) std::thread();
    threads_.clear();
    new (&mu_) std::mutex();
    new (&call_) std::mutex();
    new (&wake_) std::condition_variable();
    new (&idle_) std::condition_variable();
    helpers_ = 0;
    open_ = false;
    active_ = 0;
    quit_ = false;
}

int ThreadPool::started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(threads_.size());
}

void ThreadPool::stop() {
    std::lock_guard<std::mutex> call(call_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread &t : threads) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = false;
}

void ThreadPool::take_tasks() {
    for (int64_t k; (k = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;) fn_(ctx_, k);
}

void ThreadPool::worker(int index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return quit_ || (generation_ != seen && index < helpers_); });
        if (quit_) return;
        seen = generation_;
        // A job whose tasks were all taken before this thread got a core is left alone.
        if (!open_) continue;
        ++active_;
        lock.unlock();
        take_tasks();
        lock.lock();
        if (--active_ == 0 && !open_) idle_.notify_one();
    }
}

void ThreadPool::run_erased(int threads, int64_t tasks, Fn fn, void *ctx) {
    if (tasks <= 0) return;
    int helpers = static_cast<int>(std::min<int64_t>(threads, tasks)) - 1;
    if (helpers <= 0) {
        for (int64_t k = 0; k < tasks; ++k) fn(ctx, k);
        return;
    }
    std::lock_guard<std::mutex> call(call_);
    std::unique_lock<std::mutex> lock(mu_);
    while (static_cast<int>(threads_.size()) < helpers) {
        try {
            threads_.emplace_back(&ThreadPool::worker, this, static_cast<int>(threads_.size()));
        } catch (const std::system_error &) {
            break;
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    helpers = std::min<int>(helpers, static_cast<int>(threads_.size()));
    fn_ = fn;
    ctx_ = ctx;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    helpers_ = helpers;
    open_ = true;
    ++generation_;
    lock.unlock();
    if (helpers > 0) wake_.notify_all();
    take_tasks();
    // Every task is taken: the call waits only for the helpers still running one, not for those
    // that have yet to wake (on a busy machine a helper can wait long for a core).
    lock.lock();
    open_ = false;
    idle_.wait(lock, [&] { return active_ == 0; });
    helpers_ = 0;
}

}  // namespace tarnis::common
