// This process's threads as the kernel lists them, each with the name it gave
// itself and the policy and priority it runs at: for tests of which threads
// run round-robin at which priority.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace OstrelTest {

struct ThreadSchedule {
    std::string name;
    pid_t tid = 0;
    int policy = SCHED_OTHER;
    int priority = 0;
};

// Every thread of this process; a thread that ends while the list is read
// is left out.
inline std::vector<ThreadSchedule> threadSchedules()
{
    std::vector<ThreadSchedule> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ThreadSchedule thread;
        std::ifstream in(entry.path() / "comm");
        std::getline(in, thread.name);
        thread.tid = pid_t(std::stol(entry.path().filename().string()));
        sched_param param{};
        thread.policy = sched_getscheduler(thread.tid);
        if (thread.policy < 0 || sched_getparam(thread.tid, &param) != 0)
            continue;
        thread.priority = param.sched_priority;
        threads.push_back(thread);
    }
    return threads;
}

}  // namespace OstrelTest
