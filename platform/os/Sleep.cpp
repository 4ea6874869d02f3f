/*
 * Blocks the calling thread for at least the given number of milliseconds.
 */
#include <chrono>
#include <thread>

#include "KsSleep.h"

void KsSleepMilliseconds(unsigned int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
