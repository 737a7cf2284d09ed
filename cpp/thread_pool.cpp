#include "thread_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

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
    std::lock_guard<std::mutex> lock(mu_);
    if (!pool_.load(std::memory_order_relaxed)) pool_.store(new (std::nothrow) ThreadPool(), std::memory_order_release);
    return pool_.load(std::memory_order_relaxed);
}

void ModulePool::stop() {
    std::lock_guard<std::mutex> lock(mu_);
    delete pool_.exchange(nullptr);
}

int ThreadPool::started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(threads_.size());
}

// A child made by fork() has none of its parent's threads: their handles are let go unjoined
// (kept, never destroyed, since destroying one that was never joined ends the process), and the
// child starts its own.
void ThreadPool::forget_after_fork() {
    const long self = static_cast<long>(getpid());
    if (owner_ == self) return;
    if (owner_ != 0) {
        for (std::thread &t : threads_) {
            try {
                new std::thread(std::move(t));
            } catch (const std::bad_alloc &) {
                t.detach();
            }
        }
        threads_.clear();
    }
    owner_ = self;
}

void ThreadPool::stop() {
    std::lock_guard<std::mutex> call(call_);
    forget_after_fork();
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
    forget_after_fork();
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
