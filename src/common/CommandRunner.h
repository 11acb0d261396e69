#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivanta::common {

// Runs short external programs (an alarm command) on a worker thread of its
// own, so that the caller never waits for one. Each command is a program
// path and its arguments, started with posix_spawn (never through a shell,
// so the arguments arrive as given), with stdin from /dev/null, no other
// descriptor of this process but stdout and stderr, the signals at their
// defaults, and a process group of its own. At most `parallel` run at once,
// and commands of one key one after another in the order queued (the changes
// of one alarm arrive in their order). Of one key at most one command waits:
// a newer one takes its place, so the latest change of a flapping alarm is
// the one that runs, and keys (a program's fixed set of alarms) never crowd
// each other out. Up to `waiting` commands without a key wait their turn,
// and beyond that such a command is dropped.
// A command still running after `timeoutMs` is killed with its process
// group. Every failure is reported: one that cannot start, a non-zero exit,
// an end by a signal, a kill on time-out, a drop; a command that succeeds is
// not.
//
// Report lines: "<name> cannot start: <program>: <reason> (<label>)",
// "<name> exited with code N (<label>)", "<name> ended by signal N (<label>)",
// "<name> killed after T s (<label>)", "<name> dropped, N waiting (<label>)".
//
// Threads: Run from any thread, never waiting for a command. The worker
// thread (started by the first Run) owns the running children: it starts,
// watches (every 20 ms while one runs) and reaps them, and calls report,
// which must not block. The destructor kills and reaps what still runs and
// drops what waits; it must not run on the worker thread (report). No
// exception leaves the worker.
class TCommandRunner {
  public:
    struct Limits {
        int64_t timeoutMs = 10000;
        size_t parallel = 3;
        size_t waiting = 16;
    };
    using Report = std::function<void(const std::string&)>;

    TCommandRunner(std::string name, Report report, Limits limits);
    ~TCommandRunner();
    TCommandRunner(const TCommandRunner&) = delete;
    TCommandRunner& operator=(const TCommandRunner&) = delete;

    // Queues argv (argv[0] the program's path); label names the command in
    // the report lines; a command waits for the running one of its key (none
    // when empty), and replaces the one of its key that waits.
    void Run(std::vector<std::string> argv, std::string label, std::string key = {});

  private:
    using Clock = std::chrono::steady_clock;
    struct Command {
        std::vector<std::string> argv;
        std::string label;
        std::string key;
    };
    struct Child {
        pid_t pid = 0;
        std::string label;
        std::string key;
        Clock::time_point deadline;
        bool killed = false;
    };

    // The waiting command of key; none for the empty key. Under mutex_.
    Command* WaitingOfKey(const std::string& key);
    size_t UnkeyedWaiting() const;  // under mutex_
    void Work();
    void StartChildren(std::unique_lock<std::mutex>& lock);
    void Spawn(const Command& command);
    // Reaps the children that ended and kills those past their deadline.
    void Watch();
    void Ended(const Child& child, int status);
    void KillAll();
    void Say(const std::string& text, const std::string& label);

    const std::string name_;
    const Report report_;
    const Limits limits_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Command> queue_;   // guarded by mutex_
    bool stopping_ = false;       // guarded by mutex_
    std::thread worker_;          // started under mutex_ by the first Run
    std::vector<Child> running_;  // worker thread only
};

// Why path cannot be run as a command: "" when it names an executable
// regular file, else "no such file", "not a file" or "not executable".
std::string CommandProblem(const std::string& path);

}  // namespace brivanta::common
