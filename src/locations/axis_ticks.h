#pragma once

// Round tick steps for the chart's value axis: a step of 1, 2 or 5 × 10^k, so that the labels read
// 0, 0.5, 1 or −4, −2, 0, 2 rather than the range divided in equal parts (−4.7, −3.1, −1.6, …).

// The smallest step of 1, 2 or 5 × 10^k that cuts [lo, hi] into at most `max_intervals` parts.
// A range that is empty, reversed or not finite gives 1.
double nice_tick_step(double lo, double hi, int max_intervals = 8);
// Decimals that show every multiple of `step` exactly (0 for steps of 1 and more; 1 for 0.5 and 0.2;
// 2 for 0.05).
int tick_decimals(double step);
