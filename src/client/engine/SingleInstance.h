#pragma once

#include <string>

namespace brivanta::client {

// One running client per settings file: a lock file in the link folder,
// named after the settings file's absolute path, held while the process
// runs. Another settings file is another lock, so such a client runs beside.
//
// Threads: the program's main thread, before the engine starts.
class TSingleInstance {
  public:
    TSingleInstance() = default;
    // Lets go of the lock.
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    enum class Result { Acquired, HeldByOther, Failed };
    // Takes the lock for the settings file. HeldByOther: another process has
    // it (OtherPid, 0 when unknown); Failed: the lock file cannot be used
    // (Error says why; the client then runs without the rule).
    Result Acquire(const std::string& folder, const std::string& settingsPath);
    int OtherPid() const { return otherPid_; }
    const std::string& Error() const { return error_; }
    const std::string& LockPath() const { return path_; }

  private:
    int fd_ = -1;
    int otherPid_ = 0;
    std::string path_;
    std::string error_;
};

// Asks the client with this process id, through its link in the folder, to
// show its window; false when it cannot be reached.
bool AskClientToShowWindow(const std::string& folder, int pid);

}  // namespace brivanta::client
