// The processors the server may run on, from its affinity mask and its cgroup's cpu.max.
#include "processors.h"

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <string>

namespace {
// The share of processors that cpu.max ("QUOTA PERIOD", or "max PERIOD" for no bound) gives
// the cgroup at PATH and each of its parents, the least of them, rounded up; 0 for no bound.
std::uint32_t cpu_quota(std::string path)
{
    std::uint32_t least = 0;
    for (;;) {
        std::ifstream file("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        double period = 0;
        if (file >> quota >> period && quota != "max" && period > 0) {
            const double share = std::stod(quota) / period;
            const auto whole = static_cast<std::uint32_t>(std::max(1.0, share + 0.999));
            least = least == 0 ? whole : std::min(least, whole);
        }
        const std::size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos) {
            return least;
        }
        path.erase(slash);
    }
}

// The cgroup v2 path of this process, as /proc/self/cgroup gives it ("0::/PATH").
std::string own_cgroup()
{
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("0::", 0) == 0) {
            return line.substr(3) == "/" ? std::string() : line.substr(3);
        }
    }
    return {};
}
} // namespace

std::uint32_t processors_allowed()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::uint32_t count = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<std::uint32_t>(std::max(1, CPU_COUNT(&set)));
    }
    try {
        const std::uint32_t quota = cpu_quota(own_cgroup());
        return quota == 0 ? count : std::min(count, quota);
    } catch (const std::exception &) {
        return count; // an unreadable cpu.max bounds nothing
    }
}
