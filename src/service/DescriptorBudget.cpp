#include "service/DescriptorBudget.h"

#include <algorithm>
#include <dirent.h>
#include <limits>
#include <sys/resource.h>

namespace quillmarsh::transport {

int DescriptorBudget::processLimit()
{
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
        return 65536;
    return int(std::min<rlim_t>(descriptors.rlim_cur, std::numeric_limits<int>::max()));
}

int DescriptorBudget::openDescriptors()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return 64; // about what a store holds once started, without /proc to tell
    int count = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(folder);
    // Less the folder's own descriptor, counted among them.
    return std::max(0, count - 1);
}

void DescriptorBudget::setTotal(int total)
{
    std::lock_guard lock(m_mutex);
    m_total = total;
}

int DescriptorBudget::total() const
{
    std::lock_guard lock(m_mutex);
    return m_total;
}

DescriptorBudget::Handle DescriptorBudget::takeConnection()
{
    return holdBelow([](int total) { return total; });
}

DescriptorBudget::Handle DescriptorBudget::take()
{
    // A quarter of the budget stays for connections.
    return holdBelow([](int total) { return total - total / 4; });
}

int DescriptorBudget::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

DescriptorBudget::Handle DescriptorBudget::holdBelow(int (*cap)(int total))
{
    {
        std::lock_guard lock(m_mutex);
        if (m_held >= cap(m_total))
            return nullptr;
        ++m_held;
    }
    // The handle owns the budget too: it may outlive the server's own reference.
    return Handle(static_cast<void*>(this), [owner = shared_from_this()](void*) { owner->giveBack(); });
}

void DescriptorBudget::giveBack()
{
    std::lock_guard lock(m_mutex);
    --m_held;
}

} // namespace quillmarsh::transport
