// The operating system's millisecond sleep.
#pragma once

void KsSleepMilliseconds(unsigned int milliseconds);
