#pragma once
// The handoff over a link with delay: the sender and the receiver in network namespaces of their
// own, joined through a bridge whose ports delay every frame, each end a copy of this program.
// Off unless BRISEL_BENCH_LINK is set; needs root (see delayed_link.cpp).

namespace brisel::p2p_bench {

// The program's main when it was started as one end of the link (its first argument
// "--link-worker"); -1 otherwise.
int link_worker_main(int argc, char** argv);

// Registers BM_DelayedLink/<ms> for each delay of BRISEL_BENCH_LINK_DELAYS_MS (default "10,40")
// when BRISEL_BENCH_LINK is set.
void register_delayed_link_benchmarks();

}  // namespace brisel::p2p_bench
