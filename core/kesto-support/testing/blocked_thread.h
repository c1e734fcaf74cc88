#pragma once

// For tests that must know a thread of their own process has come to rest in a blocking call
// (a lock, a condition variable, a poll) before they go on.

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace kesto::support::testing {

// The system call thread `tid` of this process is in, or -1 when it is running or gone.
inline long current_syscall(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return number;
}

// Blocked in a futex wait: a mutex or a condition variable.
inline bool in_futex_wait(pid_t tid) {
    return current_syscall(tid) == SYS_futex;
}

inline bool in_poll(pid_t tid) {
    const long number = current_syscall(tid);
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

}  // namespace kesto::support::testing
