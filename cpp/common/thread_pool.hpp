// A few native threads that share loops over numbered tasks, for whole-graph work.
//
// The owner keeps one pool for as long as it ranks (a module keeps it until it goes); threads
// start on first need, as many as the widest call has asked for, and wait between calls. The
// caller's own thread is one of the workers, so a call for one thread starts none and runs the
// loop inline, exactly as a plain loop would.
//
// fork() while a job runs elsewhere: the pools' at-fork handlers take every pool's locks before the
// fork (waiting for a job in progress to end), so that the child finds each pool between jobs; the
// child then gets fresh locks and no threads, and starts its own on its first job.
//
// What a task does must not depend on which thread runs it or in what order tasks run; work whose
// result has an order (a sum over all slots) is ordered by the task numbers, not by the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarnis::common {

class ThreadPool {
  public:
    ThreadPool();
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Runs task(k) for every k in [0, tasks) on up to `threads` threads, the caller's included, and
    // returns once all have run. Tasks are handed out in increasing order. `task` must not throw.
    // When threads cannot be started the caller runs what is left itself.
    template <class Task>
    void run(int threads, int64_t tasks, Task &&task) {
        using Body = std::remove_reference_t<Task>;
        run_erased(threads, tasks, [](void *ctx, int64_t k) { (*static_cast<Body *>(ctx))(k); },
                   const_cast<void *>(static_cast<const void *>(&task)));
    }

    // Threads started so far (the caller's not counted).
    int started() const;
    // Ends and joins every thread; a later run() starts them again.
    void stop();

  private:
    using Fn = void (*)(void *, int64_t);
    void run_erased(int threads, int64_t tasks, Fn fn, void *ctx);
    void worker(int index);
    void take_tasks();

    // The at-fork handlers, over every pool of the process.
    static void before_fork();
    static void after_fork_parent();
    static void after_fork_child();
    void reset_in_child();

    mutable std::mutex mu_;
    std::condition_variable wake_;  // workers wait for a new job
    std::condition_variable idle_;  // the caller waits for its helpers
    std::vector<std::thread> threads_;
    std::mutex call_;  // one job at a time

    // The job in progress.
    uint64_t generation_ = 0;
    int helpers_ = 0;    // workers that may take part: those with index < helpers_
    bool open_ = false;  // the job may still be joined: its caller is still taking tasks
    int active_ = 0;     // helpers that joined the job and are not done
    bool quit_ = false;
    Fn fn_ = nullptr;
    void *ctx_ = nullptr;
    int64_t tasks_ = 0;
    std::atomic<int64_t> next_{0};

    // The list of every pool, for the at-fork handlers.
    ThreadPool *prev_ = nullptr;
    ThreadPool *next_pool_ = nullptr;
};

// The number of threads the process may run on (its CPU affinity), at least 1.
int usable_cores();

// Threads a ranking call runs on: usable_cores(), or TARNIS_THREADS when it is set to a whole
// number from 1 up (read at each call, so a change of the environment takes effect at once; a
// count past the cores is honoured, which only slows the call down). Anything else is ignored.
int configured_threads();

// A module's pool: made on first need, ended (its threads joined) by stop(), which the module
// calls when it goes. get() and stop() may be called from any thread; they take no lock, so a
// fork at any moment leaves the child none held.
class ModulePool {
  public:
    // The pool, or null when there is no memory for it (the caller then runs on its own thread).
    ThreadPool *get();
    void stop();

  private:
    std::atomic<ThreadPool *> pool_{nullptr};
};

}  // namespace tarnis::common
