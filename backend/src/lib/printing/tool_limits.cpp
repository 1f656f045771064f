/*
 * Keeps the process-wide limits behind one mutex and hands out copies, so a concurrent set never
 * tears a read.
 */
#include "printing/tool_limits.h"

#include <mutex>

namespace mirevale::printing {

namespace {
std::mutex g_mutex;
ToolLimits g_limits;
}  // namespace

ToolLimits tool_limits() {
    std::lock_guard lock(g_mutex);
    return g_limits;
}

void set_tool_limits(const ToolLimits& limits) {
    std::lock_guard lock(g_mutex);
    g_limits = limits;
}

}  // namespace mirevale::printing
