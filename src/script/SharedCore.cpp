/*
 * Pins the script thread to the allowed core that the calling thread runs on just before a
 * hand-off, and widens it back to the process's starting core set on release. A hold is skipped
 * when fewer than two cores are allowed, when no partner has registered, after a pin was refused,
 * or while the partner holds m_making.
 */
#include "script/SharedCore.h"

namespace quillmarsh {

SharedCore::SharedCore() {
    CPU_ZERO(&m_allowed);
    // The cores this process may use (taskset, a container's cpuset): letting
    // go restores this set, never more.
    m_enabled = sched_getaffinity(0, sizeof m_allowed, &m_allowed) == 0 && CPU_COUNT(&m_allowed) > 1;
}

void SharedCore::setPartnerToCurrentThread() {
    m_partner = pthread_self();
    m_hasPartner.store(true, std::memory_order_release);
}

bool SharedCore::setAffinity(pthread_t thread, int cpu) {
    if (cpu < 0)
        return pthread_setaffinity_np(thread, sizeof m_allowed, &m_allowed) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(thread, sizeof one, &one) == 0;
}

void SharedCore::holdBeforeHandOff() {
    if (!m_enabled || m_refused.load(std::memory_order_relaxed) || !m_hasPartner.load(std::memory_order_acquire))
        return;
    const int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &m_allowed))
        return;
    const std::unique_lock making(m_making, std::try_to_lock);
    // When the partner is already held on this core, no system call is made.
    if (!making.owns_lock() || m_partnerCpu.load(std::memory_order_relaxed) == cpu)
        return;
    if (!setAffinity(m_partner, cpu)) {
        m_refused = true;
        return;
    }
    m_partnerCpu = cpu;
}

void SharedCore::releasePartner() {
    // Only the caller that swaps out a held core widens the affinity mask.
    if (m_partnerCpu.exchange(-1) >= 0)
        setAffinity(m_partner, -1);
}

} // namespace quillmarsh
