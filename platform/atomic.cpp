// The platform's atomic exchange, used to consume the reconfiguration flag
// that the signal handler sets.
#include "platform/cutils.h"

int32_t __atomic_swap(int32_t new_value, volatile int32_t *ptr)
{
    return __atomic_exchange_n(ptr, new_value, __ATOMIC_SEQ_CST);
}
