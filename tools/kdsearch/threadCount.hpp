// The default number of worker threads: the CPUs this process may run on (its
// affinity, which taskset, cgroups and container limits set), not the
// machine's core count.
#pragma once

namespace kdsearch {

unsigned defaultThreadCount();

}  // namespace kdsearch
