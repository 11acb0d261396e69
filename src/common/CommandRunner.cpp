/*
 * Runs external commands for a caller that must not wait on them. Run queues each command under
 * mutex_ and starts the worker thread on first use. The worker loops in Work: StartChildren moves
 * what may start from queue_ into running_ through Spawn, then Watch reaps ended children every
 * kWatchInterval and kills those past their deadline. Ended and Say turn each failure into one
 * report line. The destructor sets stopping_, wakes and joins the worker, and the worker then
 * drops the queue and kills what still runs.
 */
#include "common/CommandRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

extern char** environ;

namespace brivanta::common {

namespace {

// How long the worker sleeps between checks while a child runs; a newly queued command cuts the
// sleep short through wake_.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

// Milliseconds as seconds with %g, so 10000 prints "10" and 1500 prints "1.5".
std::string Seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000.0);
    return text;
}

// The attributes of every child: signals unblocked and at their defaults
// (the programs block or ignore some of them, which a child would inherit),
// and a process group of its own, so that a kill on time-out reaches what
// the command started too.
class TSpawnSetup {
  public:
    // The setup is built once and used for every spawn that follows.
    TSpawnSetup() {
        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        // An empty mask, so the child starts with no signal blocked, whatever the spawning thread
        // blocks.
        posix_spawnattr_setsigmask(&attributes_, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT, SIGUSR1}) {
            sigaddset(&defaults, number);
        }
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        // Group 0 makes the child lead a new group whose id is its own pid, so kill(-pid) also
        // reaches the processes it starts.
        posix_spawnattr_setpgroup(&attributes_, 0);
        posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        posix_spawn_file_actions_init(&actions_);
        // Only stdin is replaced; descriptors 1 and 2 stay inherited, and every one from 3 up is
        // closed in the child.
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    ~TSpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    TSpawnSetup(const TSpawnSetup&) = delete;
    TSpawnSetup& operator=(const TSpawnSetup&) = delete;

    // 0, or the error number.
    int Spawn(pid_t& pid, const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        return posix_spawn(&pid, args[0], &actions_, &attributes_, args.data(), environ);
    }

  private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

TCommandRunner::TCommandRunner(std::string name, Report report, Limits limits)
    : name_(std::move(name)), report_(std::move(report)), limits_(limits) {}

TCommandRunner::~TCommandRunner() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that the worker's wait predicate sees it, and so that a Run which
        // follows queues nothing.
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void TCommandRunner::Run(std::vector<std::string> argv, std::string label, std::string key) {
    std::unique_lock lock(mutex_);
    if (stopping_ || argv.empty()) {
        return;
    }
    Command command{std::move(argv), std::move(label), std::move(key)};
    // A replacement keeps the place of the command it replaces in the queue, so the key's turn
    // does not move back.
    if (Command* waiting = WaitingOfKey(command.key)) {
        *waiting = std::move(command);
    } else if (!command.key.empty() || UnkeyedWaiting() < limits_.waiting) {
        queue_.push_back(std::move(command));
    } else {
        // For example, with waiting at 16 and 16 unkeyed commands queued, a seventeenth is
        // reported as "dropped, 16 waiting".
        const size_t waiting = UnkeyedWaiting();
        // Say calls report, which runs without the lock held.
        lock.unlock();
        Say("dropped, " + std::to_string(waiting) + " waiting", command.label);
        return;
    }
    if (!worker_.joinable()) {
        // The worker is started lazily and under the lock, so two Runs cannot both start it.
        worker_ = std::thread([this] {
            try {
                Work();
            } catch (const std::exception& error) {  // out of memory: no more commands
                Say(std::string("stopped: ") + error.what(), "every command");
                // Children already started are still killed and reaped; stopping_ stays false, so
                // a later Run can queue but nothing more runs.
                KillAll();
            }
        });
    }
    lock.unlock();
    wake_.notify_all();
}

TCommandRunner::Command* TCommandRunner::WaitingOfKey(const std::string& key) {
    if (key.empty()) {
        return nullptr;
    }
    const auto found = std::find_if(queue_.begin(), queue_.end(),
                                    [&](const Command& waiting) { return waiting.key == key; });
    return found == queue_.end() ? nullptr : &*found;
}

size_t TCommandRunner::UnkeyedWaiting() const {
    return static_cast<size_t>(std::count_if(
        queue_.begin(), queue_.end(), [](const Command& waiting) { return waiting.key.empty(); }));
}

void TCommandRunner::Work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        StartChildren(lock);
        if (running_.empty()) {
            // With nothing running there is nothing to watch, so the worker sleeps until a command
            // arrives or the runner stops.
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            continue;
        }
        // A timed wait, since a child's end is found only by polling waitpid.
        wake_.wait_for(lock, kWatchInterval);
        lock.unlock();
        // Watch touches only running_, which is the worker's own, so it runs without the lock and
        // Run is not held up.
        Watch();
        lock.lock();
    }
    queue_.clear();
    lock.unlock();
    KillAll();
}

// Takes what may start from the queue, in order: a command whose key runs,
// or is taken or passed over before it, waits.
void TCommandRunner::StartChildren(std::unique_lock<std::mutex>& lock) {
    // busy holds the keys of the running children and, as the loop goes on, the keys of earlier
    // queued commands, whether taken or passed over. A later command of the same key therefore
    // never overtakes an earlier one.
    std::vector<std::string> busy;
    for (const Child& child : running_) {
        busy.push_back(child.key);
    }
    std::vector<Command> starting;
    for (auto command = queue_.begin();
         command != queue_.end() && running_.size() + starting.size() < limits_.parallel;) {
        const bool keyed = !command->key.empty();
        const bool waits = keyed && std::find(busy.begin(), busy.end(), command->key) != busy.end();
        if (keyed) {
            busy.push_back(command->key);
        }
        if (waits) {
            ++command;
            continue;
        }
        starting.push_back(std::move(*command));
        command = queue_.erase(command);
    }
    if (starting.empty()) {
        return;
    }
    // Spawning runs without the lock, so Run is not blocked by process creation.
    lock.unlock();
    for (const Command& command : starting) {
        Spawn(command);
    }
    lock.lock();
}

void TCommandRunner::Spawn(const Command& command) {
    // A function-local static is built once, in a thread-safe way, on the first spawn.
    static TSpawnSetup setup;  // read-only after its making; only worker threads spawn
    pid_t pid = 0;
    if (const int error = setup.Spawn(pid, command.argv); error != 0) {
        // A command that cannot start is reported and never enters running_, so it takes no slot.
        Say("cannot start: " + command.argv[0] + ": " + std::strerror(error), command.label);
        return;
    }
    // The deadline is counted from the moment of the spawn, on the steady clock.
    running_.push_back(Child{pid, command.label, command.key,
                             Clock::now() + std::chrono::milliseconds(limits_.timeoutMs), false});
}

void TCommandRunner::Watch() {
    const Clock::time_point now = Clock::now();
    for (auto child = running_.begin(); child != running_.end();) {
        int status = 0;
        const pid_t result = waitpid(child->pid, &status, WNOHANG);
        // A result of 0 means the child still runs. ECHILD means it can no longer be waited for,
        // so it is dropped without a report line.
        if (result == child->pid || (result < 0 && errno == ECHILD)) {
            if (result == child->pid) {
                Ended(*child, status);
            }
            child = running_.erase(child);
            continue;
        }
        if (!child->killed && now >= child->deadline) {
            // The negative pid signals the child's whole group. killed stops a second kill, and
            // the child is reaped on a later round.
            kill(-child->pid, SIGKILL);
            child->killed = true;
        }
        ++child;
    }
}

void TCommandRunner::Ended(const Child& child, int status) {
    // A kill on time-out is reported as such, whatever status the signal left.
    if (child.killed) {
        Say("killed after " + Seconds(limits_.timeoutMs) + " s", child.label);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        Say("exited with code " + std::to_string(WEXITSTATUS(status)), child.label);
    } else if (WIFSIGNALED(status)) {
        Say("ended by signal " + std::to_string(WTERMSIG(status)), child.label);
    }
}

// At closing: what still runs is ended, without a report line each.
void TCommandRunner::KillAll() {
    for (const Child& child : running_) {
        kill(-child.pid, SIGKILL);
        int status = 0;
        // A blocking wait, retried when a signal interrupts it, so that no child is left unreaped.
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    running_.clear();
}

void TCommandRunner::Say(const std::string& text, const std::string& label) {
    try {
        if (report_) {
            report_(name_ + " " + text + " (" + label + ")");
        }
    } catch (...) {  // a report that fails must not end the worker
    }
}

// stat follows symbolic links, so a link to an executable file counts as a file. access checks
// with the process's real ids.
std::string CommandProblem(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return "no such file";
    }
    if (!S_ISREG(info.st_mode)) {
        return "not a file";
    }
    if (access(path.c_str(), X_OK) != 0) {
        return "not executable";
    }
    return "";
}

}  // namespace brivanta::common
