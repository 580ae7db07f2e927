#pragma once
// Threads whose sleeps are part of their behaviour (the presser's 20 ms and
// 50 ms gaps) ask the system to end those sleeps as close to their instant as
// it can, so that RealClock's spin after the sleep can stay short.

namespace qorvex {

// Linux: a timer slack of 1 ns for the calling thread instead of the default
// 50 us, by which the kernel may otherwise delay its wake-ups to merge them
// with others. Other systems: nothing. A refusal changes nothing else.
void use_precise_sleeps_on_this_thread();

}  // namespace qorvex
