#pragma once
// How long the speech engine's idle CPU threads spin before they sleep.

namespace quorle::platform {

// The engine's CPU threads are OpenMP's. libgomp lets a waiting thread spin some 300000
// rounds before it sleeps, at every barrier between two operations and after every graph;
// when the cores are shared (chunks side by side, other programs) a spinning thread holds a
// core the thread it waits for needs, and a graph takes several times longer. A short spin
// (GOMP_SPINCOUNT=1000, what libgomp takes by itself once it runs more threads than there are
// cores) keeps quick hand-overs quick and puts longer waits to sleep. libgomp reads its
// settings when it is loaded, before main, so a program started without them sets the spin
// and starts itself again; one started with OMP_WAIT_POLICY or GOMP_SPINCOUNT is left as the
// user chose. Call first thing in main; returns only when the program runs on (also when it
// cannot start itself again).
void settle_thread_waits(char** argv);

}  // namespace quorle::platform
