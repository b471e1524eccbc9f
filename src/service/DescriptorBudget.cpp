#include "service/DescriptorBudget.h"

#include <algorithm>
#include <limits>
#include <sys/resource.h>

namespace quillmarsh::transport {

int DescriptorBudget::fromProcessLimit()
{
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
        return 65536;
    const rlim_t spare = std::max<rlim_t>(128, descriptors.rlim_cur / 8);
    return int(std::clamp<rlim_t>(descriptors.rlim_cur > spare ? descriptors.rlim_cur - spare : 16, 16,
                                  std::numeric_limits<int>::max()));
}

DescriptorBudget::Handle DescriptorBudget::takeConnection()
{
    return hold(1, m_total);
}

DescriptorBudget::Handle DescriptorBudget::take(int descriptors)
{
    return hold(descriptors, m_total - m_total / 4);
}

int DescriptorBudget::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

DescriptorBudget::Handle DescriptorBudget::hold(int descriptors, int bound)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_held + descriptors > bound)
            return nullptr;
        m_held += descriptors;
    }
    // The handle owns the budget too: it may outlive the server's own reference.
    return Handle(static_cast<void*>(this), [owner = shared_from_this(), descriptors](void*) { owner->giveBack(descriptors); });
}

void DescriptorBudget::giveBack(int descriptors)
{
    std::lock_guard lock(m_mutex);
    m_held -= descriptors;
}

} // namespace quillmarsh::transport
